#!/usr/bin/env bash
# Downloads that survive a network that cuts them: a 1 GiB object fetched
# through a loopback proxy of this benchmark's own (bench/reset_proxy.cc) that
# resets each connection after every 40 MB it carries to the client (at the
# default of 16 connections, each carries about 64 MiB of the object).
#
#   qrw_download --checksum=md5 through the proxy: completes verified, the
#   bytes fetched stay within 1.1 times the object's size (the body is
#   continued, not fetched again), peak resident memory < 64 MiB.
#   `aws s3 cp` of the same object through the same proxy in the same run,
#   for comparison.
#
#   bench/resumed_download.sh [build directory]   (default: build-resume-bench, Release)
#
# Needs about 3 GB of free space under $TMPDIR (default /tmp); everything is deleted afterwards.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-resume-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" reset_proxy qrw_upload qrw_download
command -v aws >/dev/null || { echo "aws CLI not found" >&2; exit 1; }

readonly object_bytes=$((1024 * 1024 * 1024))
readonly reset_bytes=40000000

bench_workdir resume_bench
pids=()
cleanup() {
  stop_processes "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/downloads"
start_s3rver bench
pids+=("$s3rver_pid")
s3port="$s3rver_port"
"$build/bench/reset_proxy" "$s3port" "$reset_bytes" >"$work/proxy.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
proxy_port="$(wait_for_line "$work/proxy.log" 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p')"
direct="http://127.0.0.1:$s3port"
proxied="http://127.0.0.1:$proxy_port"

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
bench_home
partner_config "$work/home/.quarrow_partner.conf" bench bench "$work/home/downloads"

# proxy_count: the bytes the proxy carried to clients since it was last asked,
# and its resets: "<bytes> <resets>".
proxy_count() {
  proxy_report "$work/proxy.log" "$proxy_pid"
  sed -n 's/^bytes_to_clients=\([0-9]*\) resets=\([0-9]*\)$/\1 \2/p' "$work/proxy.log" | tail -n1
}
# timed <command...>: runs it under /usr/bin/time -v; "<seconds> <peak KiB>".
timed() {
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { k = $2 }
              END { printf "%.2f %d\n", s, k }' "$work/time"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "Resumed-download benchmark on $(nproc) cores: s3rver at $direct, resetting proxy at $proxied"
echo "(each connection reset after $reset_bytes bytes to the client)"
head -c "$object_bytes" /dev/urandom >"$work/home/one.tar"
md5="$(md5sum "$work/home/one.tar" | cut -d' ' -f1)"
AWS_ENDPOINT_URL_S3="$direct" "$build/partner-apps/qrw_upload/qrw_upload" "$work/home/one.tar" \
  >"$work/upload.out" || true
grep -q "Finished uploading. 1 succeeded, 0 failed." "$work/upload.out" || { cat "$work/upload.out" >&2; exit 1; }

proxy_count >/dev/null
read -r ours_s ours_k < <(timed env AWS_ENDPOINT_URL_S3="$proxied" \
  "$build/partner-apps/qrw_download/qrw_download" --checksum=md5 --no-delete one.tar)
read -r ours_bytes ours_resets < <(proxy_count)
grep -q "^\[OK\]    Downloaded one.tar with md5: $md5 $" "$work/out" || { cat "$work/out" >&2; exit 1; }
cmp -s "$work/home/one.tar" "$work/home/downloads/one.tar" || { echo "downloaded bytes differ" >&2; exit 1; }
rm -f "$work/home/downloads/one.tar"

read -r aws_s aws_k < <(timed aws --endpoint-url "$proxied" s3 cp --only-show-errors \
  s3://bench/one.tar "$work/aws.tar")
read -r aws_bytes aws_resets < <(proxy_count)
cmp -s "$work/home/one.tar" "$work/aws.tar" || { echo "aws s3 cp bytes differ" >&2; exit 1; }

printf '   %-34s %8s %10s %14s %8s %10s\n' "" "seconds" "peak MiB" "bytes fetched" "resets" "fetched/size"
printf '   %-34s %8s %10s %14s %8s %10s\n' "qrw_download --checksum=md5" "$ours_s" "$(mib "$ours_k")" \
  "$ours_bytes" "$ours_resets" "$(ratio "$ours_bytes" "$object_bytes")"
printf '   %-34s %8s %10s %14s %8s %10s\n' "aws s3 cp (defaults)" "$aws_s" "$(mib "$aws_k")" \
  "$aws_bytes" "$aws_resets" "$(ratio "$aws_bytes" "$object_bytes")"
echo "   ratios ours / aws: time $(ratio "$ours_s" "$aws_s"), bytes fetched $(ratio "$ours_bytes" "$aws_bytes")"
ok=1
awk -v b="$ours_bytes" -v s="$object_bytes" 'BEGIN { exit !(b <= 1.1 * s) }' || { echo "FAIL: fetched more than 1.1 x the size"; ok=0; }
((ours_k < 64 * 1024)) || { echo "FAIL: peak memory not under 64 MiB"; ok=0; }
((ours_resets > 0)) || { echo "FAIL: the proxy never reset a connection"; ok=0; }
((ok)) && echo "   goals met: verified, fetched <= 1.1 x size, peak < 64 MiB"
