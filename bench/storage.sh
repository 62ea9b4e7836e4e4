#!/usr/bin/env bash
# Storage-layer benchmark against a local s3rver (started here on loopback):
#
#   1. Peak resident memory while saving a 6 GiB sparse file as a multipart
#      upload (parts of 500,000,000 bytes, up to QRW_S3_MAX_CONCURRENCY at
#      once, default 16), while saving a 4 GiB one in one request, and while
#      fetching the 6 GiB object with MD5 verification (as ranges on up to 16
#      connections). Goal: under 64 MiB each. (bench/programs.sh gives the
#      programs' peak memory on such files.)
#   2. A 1 GiB single put and a 1 GiB fetch with MD5, compared in the same run
#      with `aws s3 cp` of the same file: once with the CLI set to single
#      requests (the same work), once with its defaults (parallel parts of
#      8 MiB, 10 at once); the fetch also with QRW_S3_MAX_CONCURRENCY=1 (one
#      stream), and the programs qrw_upload and qrw_download --checksum=md5
#      --no-delete timed whole. Our put sends its Content-MD5, so it makes a pass over the
#      file before sending it. Goals: put ratio (ours / aws s3 cp as it comes,
#      the defaults) <= 0.8, fetch ratio <= 1.0. Best of two rounds each.
#      Loopback has no delay and no loss: what parallel connections gain on
#      a wide-area link does not show here.
#
#   bench/storage.sh [build directory]   (default: build-storage-bench, Release)
#
# Needs about 10 GB of free space under $TMPDIR (default /tmp); everything is deleted afterwards.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-storage-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" s3_transfer qrw_upload qrw_download
bench="$build/bench/s3_transfer"
command -v aws >/dev/null || { echo "aws CLI not found" >&2; exit 1; }

bench_workdir storage_bench
s3rver_pid=""
cleanup() {
  stop_processes "$s3rver_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_s3rver bench
endpoint="http://127.0.0.1:$s3rver_port"
export AWS_ENDPOINT_URL_S3="$endpoint" AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
export AWS_DEFAULT_REGION=us-east-1
bin="$build/partner-apps"
mkdir -p "$work/home" "$work/downloads"
partner_config "$work/partner.conf" bench bench "$work/downloads"
upload=("$bin/qrw_upload/qrw_upload" --config="$work/partner.conf")
download=("$bin/qrw_download/qrw_download" --config="$work/partner.conf" --checksum=md5 --no-delete)

# The CLI set to send and fetch in single requests.
printf '[default]\ns3 =\n  multipart_threshold = 5GB\n  multipart_chunksize = 5GB\n' >"$work/aws-single.cfg"
printf '[default]\n' >"$work/aws-default.cfg"

# timed <label> <command...>: prints "<seconds> <peak KiB>" for the command.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  cat "$work/time"
}
timed_aws_cp() { timed env AWS_CONFIG_FILE="$1" aws --endpoint-url "$endpoint" s3 cp --quiet "${@:2}"; }
aws_rm() { aws --endpoint-url "$endpoint" s3 rm --quiet "s3://bench/$1"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "Storage benchmark on $(nproc) cores, s3rver at $endpoint"
echo
echo "1. Peak resident memory with 6 GiB and 4 GiB objects (goal < 64 MiB)"
truncate -s 6G "$work/big.tar"
read -r s k < <(timed "$bench" multipart bench big-multi.tar "$work/big.tar" 500000000)
echo "   6 GiB multipart save (13 parts, 16 connections):  ${s}s  peak $(mib "$k") MiB"
read -r s k < <(timed "$bench" fetch bench big-multi.tar "$work/big.out")
echo "   6 GiB fetch with MD5 (ranges, 16 connections):    ${s}s  peak $(mib "$k") MiB"
rm -f "$work/big.out"
aws_rm big-multi.tar
truncate -s 4G "$work/big.tar"
read -r s k < <(timed "$bench" put bench big.tar "$work/big.tar")
echo "   4 GiB single save (one connection):               ${s}s  peak $(mib "$k") MiB"
rm -f "$work/big.tar"
aws_rm big.tar

echo
echo "2. 1 GiB against aws s3 cp (best of two rounds; ratio = ours / aws)"
head -c 1G /dev/urandom >"$work/one.bin"
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b || b == "") ? a : b }'; }
ours_put="" single_put="" default_put="" ours_get="" one_get="" single_get="" default_get=""
prog_put="" prog_get=""
for round in 1 2; do
  read -r s _ < <(timed "$bench" put bench one-ours.bin "$work/one.bin"); ours_put="$(best "$s" "$ours_put")"
  read -r s _ < <(timed_aws_cp "$work/aws-single.cfg" "$work/one.bin" s3://bench/one-single.bin); single_put="$(best "$s" "$single_put")"
  read -r s _ < <(timed_aws_cp "$work/aws-default.cfg" "$work/one.bin" s3://bench/one-default.bin); default_put="$(best "$s" "$default_put")"
  read -r s _ < <(timed "$bench" fetch bench one-ours.bin "$work/get.ours"); ours_get="$(best "$s" "$ours_get")"
  read -r s _ < <(timed env QRW_S3_MAX_CONCURRENCY=1 "$bench" fetch bench one-ours.bin "$work/get.one"); one_get="$(best "$s" "$one_get")"
  read -r s _ < <(timed_aws_cp "$work/aws-single.cfg" s3://bench/one-single.bin "$work/get.single"); single_get="$(best "$s" "$single_get")"
  read -r s _ < <(timed_aws_cp "$work/aws-default.cfg" s3://bench/one-single.bin "$work/get.default"); default_get="$(best "$s" "$default_get")"
  read -r s _ < <(timed "${upload[@]}" "$work/one.bin"); prog_put="$(best "$s" "$prog_put")"
  read -r s _ < <(timed "${download[@]}" one.bin); prog_get="$(best "$s" "$prog_get")"
  rm -f "$work"/get.* "$work/downloads/one.bin"
  aws_rm one-ours.bin; aws_rm one-single.bin; aws_rm one-default.bin; aws_rm one.bin
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '   %-38s %8s s\n' "put, ours (SaveToS3)" "$ours_put"
printf '   %-38s %8s s   ratio %s\n' "put, aws s3 cp single request" "$single_put" "$(ratio "$ours_put" "$single_put")"
printf '   %-38s %8s s   ratio %s\n' "put, aws s3 cp defaults" "$default_put" "$(ratio "$ours_put" "$default_put")"
goal() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { print (a <= g * b) ? "met" : "MISSED" }'; }
printf '   %-38s %8s s   ratio %s\n' "put, qrw_upload (program)" "$prog_put" "$(ratio "$prog_put" "$default_put")"
echo "   put goal (<= 0.8 of aws s3 cp defaults): $(goal "$ours_put" "$default_put" 0.8)"
printf '   %-38s %8s s\n' "fetch with MD5, ours (16 connections)" "$ours_get"
printf '   %-38s %8s s   ratio %s\n' "fetch, ours, one stream" "$one_get" "$(ratio "$ours_get" "$one_get")"
printf '   %-38s %8s s   ratio %s\n' "fetch, aws s3 cp single request" "$single_get" "$(ratio "$ours_get" "$single_get")"
printf '   %-38s %8s s   ratio %s\n' "fetch, aws s3 cp defaults" "$default_get" "$(ratio "$ours_get" "$default_get")"
printf '   %-38s %8s s   ratio %s\n' "fetch, qrw_download (16 connections)" "$prog_get" "$(ratio "$prog_get" "$default_get")"

# 3. The same 1 GiB rows against a real Ceph RADOS Gateway, with peak memory
#    (bench/ceph.sh; skipped, saying so, where Ceph is not installed).
echo
"$repo/bench/ceph.sh" "$build"
