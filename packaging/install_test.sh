#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly the files of
# installed_files.txt there, with their modes, and the programs stripped;
# every relative link of the installed documents leads to an installed file.
#
#   install_test.sh BUILD_DIR SOURCE_DIR CMAKE
set -uo pipefail
build="$1"
source_dir="$2"
cmake="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
umask 022

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install failed"; exit 1; }
(cd "$work/prefix" && find . ! -type d -printf '%M %P\n' | cut -c2- | sort -k2) >"$work/installed"
grep -v '^#' "$source_dir/packaging/installed_files.txt" | sort -k2 >"$work/expected"
diff -u "$work/expected" "$work/installed" || { echo "FAIL: the installed files differ from installed_files.txt"; exit 1; }
for binary in "$work/prefix/bin/"*; do
  if readelf -S "$binary" | grep -qE '\.(symtab|debug_info)'; then
    echo "FAIL: ${binary##*/} was installed with its symbols"
    exit 1
  fi
done
# The links of the Markdown documents, [text](target), that lead to a
# file of the package: a target without a scheme, its #anchor dropped.
docdir="$work/prefix/share/doc/quarrow-partner-tools"
while IFS= read -r document; do
  grep -o '\](\([^)]*\))' "$document" | sed 's/^](\(.*\))$/\1/; s/#.*//' | grep -v -e '^[a-z]*:' -e '^$' |
    while IFS= read -r target; do
      [ -e "$(dirname "$document")/$target" ] ||
        { echo "FAIL: ${document#"$docdir"/} links to $target, which is not installed"; exit 1; }
    done || exit 1
done < <(find "$docdir" -name '*.md')
echo "cmake --install: $(du -sb "$work/prefix/bin" | cut -f1) bytes of stripped programs and every page, completion and document"
