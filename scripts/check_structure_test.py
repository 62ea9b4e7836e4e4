#!/usr/bin/env python3
"""The include-direction rule of check_structure.py on small trees of its own.

  python3 scripts/check_structure_test.py
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_structure  # noqa: E402


def tree(files):
    """A source root holding `files` (path -> the headers it includes)."""
    root = tempfile.mkdtemp(prefix="structure_")
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("// a file\n" + "".join(
                f"#include {h}\n" if h.startswith("<") else f'#include "{h}"\n' for h in includes))
    return root


class IncludeCycles(unittest.TestCase):
    def cycles(self, files):
        root = tree(files)
        self.addCleanup(shutil.rmtree, root)
        return list(check_structure.include_cycles(root))

    def test_cases(self):
        cases = [
            # A .cc that includes a header which includes the .cc's own header.
            ("through the .cc", {
                "platform/s3/session.h": [],
                "platform/s3/session.cc": ["platform/s3/session.h", "platform/s3/request.h"],
                "platform/s3/request.h": ["platform/s3/session.h"],
            }, ["platform/s3/request", "platform/s3/session"]),
            # A .cc without a header of its own belongs to the header it
            # includes first, so its includes count for that header.
            ("through a .cc without a header", {
                "platform/s3/session.h": [],
                "platform/s3/multipart.cc": ["platform/s3/session.h", "platform/s3/xml.h"],
                "platform/s3/xml.h": ["platform/s3/session.h"],
            }, ["platform/s3/session", "platform/s3/xml"]),
            # Round three units, across folders.
            ("round three", {
                "core/a.h": ["platform/b.h"],
                "platform/b.cc": ["platform/b.h", "platform/c.h"],
                "platform/b.h": [],
                "platform/c.h": ["core/a.h"],
            }, ["core/a", "platform/b", "platform/c"]),
            # Downward only; a test file's includes do not count.
            ("one way", {
                "platform/s3/session.h": ["platform/s3/parts.h"],
                "platform/s3/session.cc": ["platform/s3/session.h", "platform/s3/xml.h"],
                "platform/s3/xml.h": ["platform/s3/parts.h"],
                "platform/s3/parts.h": [],
                "platform/s3/parts_test.cc": ["platform/s3/session.h"],
                "platform/s3/multipart.cc": ["platform/interrupt.h", "platform/s3/session.h"],
                "platform/interrupt.h": [],
                # The first include is a system header: this .cc is no header's.
                "platform/s3/fetch.cc": ["<algorithm>", "platform/s3/xml.h", "platform/s3/session.h"],
            }, []),
        ]
        for name, files, breached in cases:
            with self.subTest(name):
                found = self.cycles(files)
                self.assertEqual([line.split(":")[0] for line in found], breached, found)


if __name__ == "__main__":
    unittest.main()
