#!/usr/bin/env bash
# Runs the built qrw_validate on each sample bag under examples/, printing its
# output. The failing samples are meant to fail: their status does not stop
# this script; a pass where a fail is expected (or the reverse) does.
#
#   scripts/demo-validate.sh [build-folder]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
validate="$build/partner-apps/qrw_validate/qrw_validate"
if [ ! -x "$validate" ]; then
  echo "qrw_validate is not built at $validate; run scripts/build.sh $build first" >&2
  exit 1
fi

# sample path, expected exit status
samples=(
  "examples/miami.letters_1921.tar 0"
  "examples/miami.letters_1921_dir 0"
  "examples/letters_1921.tar 1"
  "examples/miami.no_quarrow_info.tar 1"
  "examples/miami.bad_checksum.tar 1"
)

unexpected=0
for sample in "${samples[@]}"; do
  read -r path expected <<<"$sample"
  echo "\$ qrw_validate $path"
  status=0
  "$validate" "$path" || status=$?
  if [ "$status" != "$expected" ]; then
    echo "!! expected exit status $expected, got $status" >&2
    unexpected=1
  fi
  echo
done
exit "$unexpected"
