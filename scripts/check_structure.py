#!/usr/bin/env python3
"""Structure rules of the source tree, checked as a test:

  - no product source file (platform/, bagit/, core/, partner-apps/, tests
    aside) is over 600 lines;
  - no product function is over 60 lines (a definition is a line ending in
    ") {" at any depth outside another function, counted to its closing
    brace; rough, but it errs towards counting more, not less);
  - no product file includes test support from testing/;
  - core/ makes no direct POSIX file calls: files go through platform/io.h
    and platform/fs.h;
  - no product code starts a thread of its own (std::thread, std::async,
    std::jthread, pthread_create) but the pool in platform/ordered_run and
    the two threads named in THREAD_OWNERS.

Prints one line per breach and exits 1 if there is any.

  scripts/check_structure.py [source root]
"""
import os
import re
import sys

PRODUCT_DIRS = ("platform", "bagit", "core", "partner-apps")
MAX_FILE_LINES = 600
MAX_FUNCTION_LINES = 60
DEFINITION = re.compile(r"\)\s*(const\s*)?(noexcept\s*)?(override\s*)?(->\s*[\w:<>, ]+\s*)?\{\s*(//.*)?$")
CONTROL = re.compile(r"^\s*(\}\s*)?(if|for|while|switch|catch|else|do)\b")
# A call of the C library's own name (::open), a bare call of a name no
# class of ours uses (our classes have open() and read() members), or a
# header that only file calls need (<sys/stat.h> also gives the S_IS*
# macros for modes, so it is allowed).
POSIX_FILE_CALL = re.compile(
    r"(?<![\w:])::(open|openat|close|read|write|pread|pwrite|fstat|stat|lstat|"
    r"unlink|rename|mkdir|rmdir|opendir|readdir|closedir|ftruncate|fsync)\s*\(|"
    r"(?<![\w:.>])(fstat|lstat|stat|fstatat|mkdir|mkdirat|chmod|fchmod|unlink|unlinkat)\s*\(")
POSIX_FILE_HEADER = re.compile(r"\s*#include\s+<(fcntl\.h|dirent\.h)>")


# A thread started or held: std::thread itself (not std::thread::id and the
# like), std::jthread, std::async, pthread_create.
THREAD_START = re.compile(r"std::thread\b(?!::)|std::jthread\b|std::async\b|\bpthread_create\s*\(")
# The only product files that may start threads, and why.
THREAD_OWNERS = {
    "platform/ordered_run.h": "the pool",
    "platform/ordered_run.cc": "the pool",
    "platform/interrupt.cc": "the signal watcher, which must run however busy the pool is",
    "platform/progress.h": "the progress line, which ticks while the caller works",
    "platform/progress.cc": "the progress line, which ticks while the caller works",
}


def product_sources(root):
    for top in PRODUCT_DIRS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            if "/tests" in folder[len(root):]:
                continue
            for name in sorted(names):
                if name.endswith((".h", ".cc")) and not name.endswith("_test.cc"):
                    yield os.path.join(folder, name)


def long_functions(lines):
    i = 0
    while i < len(lines):
        line = lines[i]
        if DEFINITION.search(line) and not CONTROL.match(line):
            depth, j = 0, i
            while j < len(lines):
                code = code_only(lines[j])
                depth += code.count("{") - code.count("}")
                if depth <= 0:
                    break
                j += 1
            if j - i + 1 > MAX_FUNCTION_LINES:
                yield i + 1, j - i + 1
            i = j
        i += 1


def code_only(line):
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])+'", "''", line)
    return line.split("//", 1)[0]


def breaches(root):
    for path in product_sources(root):
        shown = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        if len(lines) - 1 > MAX_FILE_LINES:
            yield f"{shown}: {len(lines) - 1} lines (at most {MAX_FILE_LINES})"
        for at, count in long_functions(lines):
            yield f"{shown}:{at}: a function of {count} lines (at most {MAX_FUNCTION_LINES})"
        for n, line in enumerate(lines, 1):
            if re.match(r'\s*#include\s+"testing/', line):
                yield f"{shown}:{n}: product code includes test support"
            if shown.startswith("core/") and (POSIX_FILE_CALL.search(code_only(line))
                                              or POSIX_FILE_HEADER.match(line)):
                yield f"{shown}:{n}: a POSIX file call in core/ (use platform/io.h or platform/fs.h)"


def thread_starts(root):
    for path in product_sources(root):
        shown = os.path.relpath(path, root)
        if shown in THREAD_OWNERS:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                if THREAD_START.search(code_only(line)):
                    yield (f"{shown}:{n}: a thread started outside the pool "
                           "(use RunWorkers or WorkerThreads of platform/ordered_run.h)")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = list(breaches(os.path.abspath(root))) + list(thread_starts(os.path.abspath(root)))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
