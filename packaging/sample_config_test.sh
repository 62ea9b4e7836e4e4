#!/usr/bin/env bash
# The sample configuration file is one the programs accept as it stands:
# qrw_list reads and validates it (all five settings, DownloadDir under a
# home directory created) and gets as far as its listing request, which goes
# to a closed local port and fails there.
#
#   sample_config_test.sh SAMPLE QRW_LIST
set -uo pipefail
sample="$1"
list="$2"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

out="$(env -i PATH="$PATH" HOME="$home" AWS_ENDPOINT_URL_S3=http://127.0.0.1:9 AWS_MAX_ATTEMPTS=1 \
  QRW_S3_CONNECT_TIMEOUT=5 "$list" --config="$sample" 2>&1)"
status=$?
echo "$out"
grep -q '^\[FATAL\]' <<<"$out" && { echo "FAIL: the sample configuration was refused"; exit 1; }
grep -qx 'Listing up to 100 items from bucket quarrow.restore.example.edu' <<<"$out" ||
  { echo "FAIL: qrw_list did not list the sample's restoration bucket"; exit 1; }
[ -d "$home/quarrow_restored" ] || { echo "FAIL: DownloadDir ~/quarrow_restored was not made"; exit 1; }
[ "$status" = 1 ] || { echo "FAIL: a failed listing ended with status $status"; exit 1; }
echo "sample configuration accepted"
