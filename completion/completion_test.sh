#!/usr/bin/env bash
# Checks the bash completion of the five programs: it offers every option the
# program's parser knows (read from the option list that "-h" prints), the
# values of the options that have a fixed set, and local paths where a
# program takes them.
#
#   completion_test.sh COMPLETION_SCRIPT PROGRAM...
set -uo pipefail
script="$1"
shift
# shellcheck source=/dev/null
source "$script"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/miami.bag_dir"
touch "$work/miami.bag.tar" "$work/notes.txt" "$work/site.conf"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Completes the command line $1 (cursor at its end) and prints the
# candidates, one a line.
complete_line() {
  COMP_LINE="$1"
  COMP_POINT=${#COMP_LINE}
  COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
  local -a words
  read -r -a words <<<"$COMP_LINE"
  COMPREPLY=()
  _qrw_complete "${words[0]}"
  printf '%s\n' "${COMPREPLY[@]}"
}

# Every option of every program is offered after "--".
for binary in "$@"; do
  program="${binary##*/}"
  options="$("$binary" -h 2>&1 | sed -n 's/^  -\([a-z0-9-]*\)=.*/\1/p')"
  [ -n "$options" ] || fail "$program -h lists no options"
  offered="$(complete_line "$program --")"
  for option in $options; do
    grep -qxE -- "--$option=?" <<<"$offered" || fail "$program: --$option is not offered"
  done
done

# command line | candidates expected, in order ("" for none)
cases=(
  "qrw_list --bucket=|restoration receiving"
  "qrw_list --bucket r|restoration receiving"
  "qrw_list -bucket=rec|receiving"
  "qrw_download --checksum=s|sha256"
  "qrw_download --no-delete --ch|--checksum="
  "qrw_download --checksum md5 --no|--no-delete"
  "qrw_upload --config=$work/si|$work/site.conf"
  "qrw_upload --config $work/si|$work/site.conf"
  "qrw_validate $work/|$work/miami.bag_dir $work/miami.bag.tar"
  "qrw_validate --jobs=|"
  "qrw_upload a.tar --|"
  "qrw_upload $work/n|$work/notes.txt"
  "qrw_validate -- --|"
  "qrw_delete |"
)
for entry in "${cases[@]}"; do
  line="${entry%%|*}"
  want="${entry#*|}"
  got="$(complete_line "$line" | sort | tr '\n' ' ' | sed 's/ $//')"
  want="$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')"
  [ "$got" == "$want" ] || fail "\"$line\": got \"$got\", want \"$want\""
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "bash completion: all options and cases offered as expected"
