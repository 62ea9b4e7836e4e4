#!/usr/bin/env bash
# Checks the manual pages against the programs, so that they cannot drift
# apart: each page renders without a warning (groff and man), holds the
# sections a user looks for, names every option the program's parser knows
# (read from the option list that "-h" prints), and every storage page names
# every environment variable that the product code reads; and that every
# page and docs/storage-tools.md hold the one table of exit statuses.
#
#   man_test.sh MAN_BUILD_DIR SOURCE_DIR PROGRAM...
set -uo pipefail
pages="$1"
source_dir="$2"
shift 2
export LC_ALL=C.UTF-8 MANWIDTH=80

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for tool in groff man; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh --tests)"; exit 1; }
done

# The variables the programs read: the upper-case names that product code
# (tests and test support left out) spells as texts, and the proxy
# variables that libcurl reads on its own.
variables="$(cd "$source_dir" && grep -rhoE '"(AWS|QRW|CURL)_[A-Z0-9_]+"' \
  --include='*.cc' --include='*.h' --exclude='*_test.cc' \
  platform core bagit partner-apps/qrw_* partner-apps/common | tr -d '"' | sort -u)"
variables="$variables HOME HTTPS_PROXY NO_PROXY"

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO")

for binary in "$@"; do
  program="${binary##*/}"
  page="$pages/$program.1"
  [ -f "$page" ] || { fail "$program: no page at $page"; continue; }

  warnings="$(groff -ww -man -z "$page" 2>&1)"
  [ -z "$warnings" ] || fail "$program: groff warns: $warnings"
  warnings="$(man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$program: man warns: $warnings"

  for section in "${sections[@]}"; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || fail "$program: no $section section"
  done
  grep -q '@[A-Z_]*@' "$page" && fail "$program: an unfilled @NAME@ is left in the page"

  options="$("$binary" -h 2>&1 | sed -n 's/^  -\([a-z0-9-]*\)=.*/\1/p')"
  [ -n "$options" ] || fail "$program -h lists no options"
  for option in $options; do
    # In troff source a dash of an option is written \-.
    grep -qF -- "\\-\\-${option//-/\\-}" "$page" || fail "$program: option --$option is not in its page"
  done

  if [ "$program" != qrw_validate ]; then
    for variable in $variables; do
      grep -qw -- "$variable" "$page" || fail "$program: variable $variable is not in its page"
    done
  fi
done

# The table of exit statuses: in every page as exit-status.man has it, and
# in docs/storage-tools.md with the same words ("| status | text |" rows).
table="$(awk '/^\.TP$/ { getline status; getline text; sub(/^\.B /, "", status);
                         gsub(/"/, "", status); gsub(/\\-/, "-", text); print status ": " text }' \
  "$source_dir/man/exit-status.man")"
[ "$(wc -l <<<"$table")" -ge 6 ] || fail "exit-status.man: no table read"
docs_table="$(sed -n 's/^| \([0-9][0-9, ]*\) | \(.*\) |$/\1: \2/p' "$source_dir/docs/storage-tools.md" | tr -d '`')"
[ "$table" == "$docs_table" ] ||
  fail "docs/storage-tools.md's exit statuses differ from man/exit-status.man: $(diff <(echo "$table") <(echo "$docs_table"))"
block="$(sed -n '/^\.TP$/,$p' "$source_dir/man/exit-status.man")"
for binary in "$@"; do
  [[ "$(cat "$pages/${binary##*/}.1")" == *"$block"* ]] ||
    fail "${binary##*/}: the page lacks the table of exit statuses"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual pages: rendered without warnings; every option and variable named"
