#!/usr/bin/env bash
# The storage layer against a real Ceph RADOS Gateway: a single-node cluster
# on loopback started here by testing/ceph_rgw.sh (from Debian's ceph-mon,
# ceph-osd, ceph-mgr and radosgw), the S3 that many institutions run.
#
#   A 1 GiB single put and a 1 GiB fetch with MD5, with the peak resident
#   memory of each, compared in the same run with `aws s3 cp` of the same
#   file: the CLI set to single requests (the same work) and with its
#   defaults (parallel parts of 8 MiB, 10 at once). Best of two rounds each;
#   ratio = ours / aws. One OSD on one disk: the cluster's own work is most
#   of the time, so the ratios say less than those against s3rver.
#
#   bench/ceph.sh [build directory]   (default: build-storage-bench, Release)
#
# bench/storage.sh runs it after its own rows. Needs about 6 GB free under
# $TMPDIR (default /tmp); the cluster and every file are removed afterwards.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-storage-bench}"
. "$repo/bench/lib.sh"
for program in ceph-mon ceph-osd ceph-mgr radosgw radosgw-admin; do
  command -v "$program" >/dev/null || {
    echo "Ceph benchmark skipped: $program is not installed (scripts/setup.sh --tests installs it)"
    exit 0
  }
done
command -v aws >/dev/null || { echo "aws CLI not found" >&2; exit 1; }
bench_build "$build" s3_transfer
bench="$build/bench/s3_transfer"

bench_workdir ceph_bench
launcher=""
cleanup() {
  stop_processes "$launcher"
  rm -rf "$work"
}
trap cleanup EXIT

key=QRWCEPHBENCHKEY00001
secret=qrw-ceph-bench-secret
rgw_port="$(free_port)"
: >"$work/launcher.log"
"$repo/testing/ceph_rgw.sh" "$work/cluster" "$(free_port)" "$rgw_port" "$key" "$secret" $$ \
  >"$work/launcher.log" 2>&1 &
launcher=$!
for _ in $(seq 1 1800); do
  grep -q "QRW-CEPH-READY" "$work/launcher.log" && break
  kill -0 "$launcher" 2>/dev/null || { cat "$work/launcher.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "QRW-CEPH-READY" "$work/launcher.log" || { echo "the cluster did not come up in 3 minutes" >&2; exit 1; }
endpoint="http://127.0.0.1:$rgw_port"
export AWS_ENDPOINT_URL_S3="$endpoint" AWS_ACCESS_KEY_ID="$key" AWS_SECRET_ACCESS_KEY="$secret"
export AWS_DEFAULT_REGION=us-east-1
# RGW 16 takes no checksum trailers; the CLI sends them only where needed.
export AWS_REQUEST_CHECKSUM_CALCULATION=when_required AWS_RESPONSE_CHECKSUM_VALIDATION=when_required

printf '[default]\ns3 =\n  multipart_threshold = 5GB\n  multipart_chunksize = 5GB\n' >"$work/aws-single.cfg"
printf '[default]\n' >"$work/aws-default.cfg"
# aws_cp <config> <from> <to>
aws_cp() { env AWS_CONFIG_FILE="$1" aws --endpoint-url "$endpoint" s3 cp --quiet "$2" "$3"; }
aws_rm() { aws --endpoint-url "$endpoint" s3 rm --quiet "s3://bench/$1"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A secs=() peak=()
# run <row> <command...>: times the command; keeps the row's best time and
# the peak resident memory of that run.
run() {
  local row="$1" s k
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  read -r s k <"$work/time"
  if [[ -z "${secs[$row]:-}" ]] || awk -v a="$s" -v b="${secs[$row]}" 'BEGIN { exit !(a < b) }'; then
    secs[$row]="$s" peak[$row]="$k"
  fi
}
export -f aws_cp
export endpoint

aws --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null
echo "Ceph benchmark: RADOS Gateway $(radosgw --version | awk '{ print $3 }') at $endpoint (one OSD, BlueStore)"
echo "1 GiB against aws s3 cp (best of two rounds; ratio = ours / aws; peak memory of the best run)"
head -c 1G /dev/urandom >"$work/one.bin"
for round in 1 2; do
  run ours_put "$bench" put bench one-ours.bin "$work/one.bin"
  run single_put bash -c 'aws_cp "$0" "$1" s3://bench/one-single.bin' "$work/aws-single.cfg" "$work/one.bin"
  run default_put bash -c 'aws_cp "$0" "$1" s3://bench/one-default.bin' "$work/aws-default.cfg" "$work/one.bin"
  run ours_get "$bench" fetch bench one-ours.bin "$work/get.ours"
  run single_get bash -c 'aws_cp "$0" s3://bench/one-single.bin "$1"' "$work/aws-single.cfg" "$work/get.single"
  run default_get bash -c 'aws_cp "$0" s3://bench/one-single.bin "$1"' "$work/aws-default.cfg" "$work/get.default"
  cmp -s "$work/get.ours" "$work/one.bin" || { echo "the fetched copy differs" >&2; exit 1; }
  rm -f "$work"/get.*
  aws_rm one-ours.bin; aws_rm one-single.bin; aws_rm one-default.bin
done
row() {
  local label="$1" key="$2" peer="${3:-}"
  printf '   %-34s %8s s  peak %7s MiB' "$label" "${secs[$key]}" "$(mib "${peak[$key]}")"
  [[ -n "$peer" ]] && printf '   ratio %s' "$(ratio "${secs[$peer]}" "${secs[$key]}")"
  printf '\n'
}
row "put, ours (SaveToS3)" ours_put
row "put, aws s3 cp single request" single_put ours_put
row "put, aws s3 cp defaults" default_put ours_put
row "fetch with MD5, ours (FetchToFile)" ours_get
row "fetch, aws s3 cp single request" single_get ours_get
row "fetch, aws s3 cp defaults" default_get ours_get
