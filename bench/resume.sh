#!/usr/bin/env bash
# Transfers that continue across runs, measured by the bytes they move in
# all: each is killed (SIGKILL, no chance to clean up) once about
# RESUME_KILL_AT percent (default 50) of it has passed, and then run again
# to its end. Both runs go through a loopback proxy of our own
# (bench/reset_proxy.cc, here resetting nothing) that counts the bytes each
# way; the kill comes when its count reaches the mark.
#
#   1. Upload of a sparse file of RESUME_UPLOAD_MIB (default 6144, so a
#      multipart put) with qrw_upload, to a Ceph RADOS Gateway on loopback
#      (testing/ceph_rgw.sh), or to moto with RESUME_UPLOAD_SERVER=moto:
#      s3rver lists no multipart uploads, and continuing one needs that
#      list. Goal: the bytes sent by both runs together at most 1.1 x the
#      file's size; the stored object has the file's size, and no
#      incomplete upload is left. The parts are 500,000,000 bytes (13 for
#      6 GiB): when more connections than stored parts are at work, a kill
#      at 50 % finds parts under way on all of them and few or none whole,
#      and a part under way is sent again whole, so at the default 16
#      connections this part cannot meet its goal; at 2 it can.
#   2. Download of a RESUME_DOWNLOAD_MIB object (default 1024) with
#      qrw_download --checksum=md5 from s3rver. Goal: the bytes fetched by
#      both runs together at most 1.1 x the object's size; MD5 and bytes
#      right.
#   The peak resident memory of each second run (/usr/bin/time) is shown.
#   RESUME_PARTS picks the parts (default "upload download");
#   RESUME_ENV adds VAR=value settings to every run of ours (e.g.
#   "QRW_S3_MAX_CONCURRENCY=4").
#
#   bench/resume.sh [build directory]   (default: build-resume-bench, Release)
#
# Needs the Ceph packages (ceph-mon, ceph-osd, ceph-mgr, radosgw; the
# gateway takes about a minute to start and about 2 GB of memory) or
# moto_server (moto 5), node, and 2 x RESUME_DOWNLOAD_MIB MiB free under
# $TMPDIR (default /tmp); everything is deleted afterwards. Only loopback is
# used. moto holds what it is sent in memory, several times over while it
# completes an upload (24 GB for 6 GiB, measured), so it suits only a
# smaller RESUME_UPLOAD_MIB.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-resume-bench}"
upload_mib="${RESUME_UPLOAD_MIB:-6144}"
download_mib="${RESUME_DOWNLOAD_MIB:-1024}"
kill_at="${RESUME_KILL_AT:-50}"
parts="${RESUME_PARTS:-upload download}"
settings="${RESUME_ENV:-}"
upload_server="${RESUME_UPLOAD_SERVER:-ceph}"
. "$repo/bench/lib.sh"
tools=(node aws)
case " $parts " in
  *" upload "*)
    case "$upload_server" in
      ceph) tools+=(ceph-mon ceph-osd ceph-mgr radosgw radosgw-admin python3) ;;
      moto) tools+=(moto_server) ;;
      *) echo "unknown RESUME_UPLOAD_SERVER $upload_server (ceph, moto)" >&2; exit 1 ;;
    esac ;;
esac
require_tools "${tools[@]}"
bench_build "$build" reset_proxy qrw_upload qrw_download
bin="$build/partner-apps"

bench_workdir resume_bench
pids=()
ceph_pid=""
# The Ceph launcher stops its daemons on SIGTERM, before their folder goes.
stop_ceph() {
  [[ -n "$ceph_pid" ]] || return 0
  kill -TERM "$ceph_pid" 2>/dev/null
  wait "$ceph_pid" 2>/dev/null
  ceph_pid=""
}
cleanup() {
  set +e
  stop_ceph
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$work/home/downloads" "$work/s3" "$work/moto"
bench_home
unset AWS_ENDPOINT_URL AWS_ENDPOINT_URL_S3 QRW_S3_MAX_CONCURRENCY QRW_S3_MAX_BANDWIDTH
partner_config "$work/home/.quarrow_partner.conf" bench bench "$work/home/downloads"

# start_proxy <upstream port>: a counting proxy to it; sets proxy_pid and
# proxied (its endpoint).
start_proxy() {
  "$build/bench/reset_proxy" "$1" 0 >"$work/proxy.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  proxied="http://127.0.0.1:$(wait_for_line "$work/proxy.log" \
    's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p')"
}
stop_proxy() { stop_processes "$proxy_pid"; }

# proxy_count: the bytes the proxy carried since it was last asked,
# "<from clients> <to clients>".
proxy_count() {
  proxy_report "$work/proxy.log" "$proxy_pid"
  echo "$(sed -n 's/^bytes_from_clients=\([0-9]*\)$/\1/p' "$work/proxy.log" | tail -n1)" \
    "$(sed -n 's/^bytes_to_clients=\([0-9]*\) .*$/\1/p' "$work/proxy.log" | tail -n1)"
}

# run_killed <up|down> <mark bytes> <command...>: runs the command in the
# background and kills it with SIGKILL once the proxy has carried the mark
# (from clients for up, to them for down); sets first_bytes to what the
# proxy carried that way meanwhile and killed_at to the count at the kill.
run_killed() {
  local way="$1" mark="$2" pid from to total=0
  shift 2
  proxy_count >/dev/null
  "$@" >"$work/killed.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  killed_at=""
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.05
    read -r from to < <(proxy_count)
    total=$((total + $([[ $way == up ]] && echo "$from" || echo "$to")))
    if ((total >= mark)); then
      kill -9 "$pid" 2>/dev/null || true
      killed_at=$total
      break
    fi
  done
  wait "$pid" 2>/dev/null || true
  read -r from to < <(proxy_count)
  first_bytes=$((total + $([[ $way == up ]] && echo "$from" || echo "$to")))
  [[ -n "$killed_at" ]] || { echo "the run ended before $mark bytes:" >&2; cat "$work/killed.out" >&2; exit 1; }
}

# run_again <up|down> <command...>: runs the command to its end under
# /usr/bin/time; sets second_bytes, secs and peak (KiB).
run_again() {
  local way="$1" from to
  shift
  proxy_count >/dev/null
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/again.out" 2>&1 ||
    { echo "the second run failed:" >&2; cat "$work/again.out" >&2; exit 1; }
  read -r secs peak <"$work/time"
  read -r from to < <(proxy_count)
  second_bytes=$([[ $way == up ]] && echo "$from" || echo "$to")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
failed=0
# report <size bytes>: the rows of one part and its goal.
report() {
  local size="$1" all=$((first_bytes + second_bytes))
  printf '   %-36s %14s   (%s of the size; killed at %s)\n' "first run, killed" "$first_bytes" \
    "$(ratio "$first_bytes" "$size")" "$killed_at"
  printf '   %-36s %14s   (%s of the size; %s s, peak %s MiB)\n' "second run, to its end" \
    "$second_bytes" "$(ratio "$second_bytes" "$size")" "$secs" "$(mib "$peak")"
  printf '   %-36s %14s   %s of the size   (goal <= 1.1)\n' "both" "$all" "$(ratio "$all" "$size")"
  awk -v a="$all" -v s="$size" 'BEGIN { exit !(a <= 1.1 * s) }' ||
    { echo "   FAIL: more than 1.1 x the size"; failed=1; }
}

# start_moto: moto on a port of its own; sets port, key and secret.
start_moto() {
  : >"$work/moto.log"
  "$(head -n1 "$(command -v moto_server)" | sed -n 's/^#!\(.*python[^ ]*\)$/\1/p' | grep . ||
     echo python3)" "$repo/testing/moto_launcher.py" >"$work/moto.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 600); do grep -q '^QRW-MOTO-READY' "$work/moto.log" && break; sleep 0.1; done
  grep -q '^QRW-MOTO-READY' "$work/moto.log" || { cat "$work/moto.log" >&2; exit 1; }
  port="$(sed -n 's/^QRW-MOTO-READY port=\([0-9]*\) .*/\1/p' "$work/moto.log")"
  key="$(sed -n 's/^QRW-MOTO-READY .* key=\([^ ]*\) .*/\1/p' "$work/moto.log")"
  secret="$(sed -n 's/^QRW-MOTO-READY .* secret=\([^ ]*\) .*/\1/p' "$work/moto.log")"
}

# start_ceph: a single-node Ceph cluster and its RADOS Gateway under $work,
# with a user of known keys; sets port, key and secret.
start_ceph() {
  local mon_port
  mon_port="$(free_port)"
  port="$(free_port)"
  while [[ "$port" == "$mon_port" ]]; do port="$(free_port)"; done
  key=QRWRESUMEBENCHKEY001 secret=qrw-resume-bench-secret-0123456789abcdef
  "$repo/testing/ceph_rgw.sh" "$work/ceph" "$mon_port" "$port" "$key" "$secret" $$ \
    >"$work/ceph.log" 2>&1 &
  ceph_pid=$!
  for _ in $(seq 1 1800); do
    grep -q '^QRW-CEPH-READY' "$work/ceph.log" && break
    kill -0 "$ceph_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^QRW-CEPH-READY' "$work/ceph.log" || { cat "$work/ceph.log" >&2; exit 1; }
}

# 1. Upload to the Ceph RADOS Gateway (or moto).
upload_part() {
  local size=$((upload_mib << 20)) key secret port
  if [[ "$upload_server" == moto ]]; then start_moto; else start_ceph; fi
  local direct="http://127.0.0.1:$port"
  local -a cred=(env AWS_ACCESS_KEY_ID="$key" AWS_SECRET_ACCESS_KEY="$secret")
  "${cred[@]}" aws --endpoint-url "$direct" s3api create-bucket --bucket bench >/dev/null
  start_proxy "$port"
  truncate -s "$size" "$work/up.tar"
  echo
  echo "1. Upload of a sparse file of $upload_mib MiB to $upload_server, killed at $kill_at %, then run again"
  run_killed up $((size / 100 * kill_at)) "${cred[@]}" AWS_ENDPOINT_URL_S3="$proxied" $settings \
    "$bin/qrw_upload/qrw_upload" "$work/up.tar"
  run_again up "${cred[@]}" AWS_ENDPOINT_URL_S3="$proxied" $settings \
    "$bin/qrw_upload/qrw_upload" "$work/up.tar"
  grep -q 'Finished uploading. 1 succeeded' "$work/again.out" ||
    { cat "$work/again.out" >&2; exit 1; }
  report "$size"
  local stored left
  stored="$("${cred[@]}" aws --endpoint-url "$direct" s3api head-object --bucket bench \
    --key up.tar --query ContentLength --output text)"
  ((stored == size)) || { echo "   FAIL: the object holds $stored bytes, not $size"; failed=1; }
  left="$("${cred[@]}" aws --endpoint-url "$direct" s3api list-multipart-uploads --bucket bench \
    --query 'length(Uploads || `[]`)' --output text)"
  ((left == 0)) || { echo "   FAIL: $left incomplete uploads left"; failed=1; }
  echo "   stored object $stored bytes, incomplete uploads left: $left"
  rm -f "$work/up.tar"
  stop_proxy
  stop_ceph
}

# 2. Download from s3rver. The object goes in directly, in one request, so
# that its ETag is its MD5.
download_part() {
  local size=$((download_mib << 20)) md5 port
  start_s3rver bench
  pids+=("$s3rver_pid")
  port="$s3rver_port"
  local -a cred=(env AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER)
  head -c "$size" /dev/urandom >"$work/one.tar"
  md5="$(md5sum "$work/one.tar" | cut -d' ' -f1)"
  "${cred[@]}" AWS_ENDPOINT_URL_S3="http://127.0.0.1:$port" "$bin/qrw_upload/qrw_upload" \
    "$work/one.tar" >"$work/seed.out" 2>&1 || true
  grep -q 'Finished uploading. 1 succeeded' "$work/seed.out" || { cat "$work/seed.out" >&2; exit 1; }
  start_proxy "$port"
  echo
  echo "2. Download of $download_mib MiB from s3rver, killed at $kill_at %, then run again"
  run_killed down $((size / 100 * kill_at)) "${cred[@]}" AWS_ENDPOINT_URL_S3="$proxied" \
    $settings "$bin/qrw_download/qrw_download" --checksum=md5 --no-delete one.tar
  echo "   left by the kill: $(cd "$work/home/downloads" && ls -A | tr '\n' ' ')"
  run_again down "${cred[@]}" AWS_ENDPOINT_URL_S3="$proxied" $settings \
    "$bin/qrw_download/qrw_download" --checksum=md5 --no-delete one.tar
  grep -q "with md5: $md5 " "$work/again.out" || { cat "$work/again.out" >&2; exit 1; }
  cmp -s "$work/one.tar" "$work/home/downloads/one.tar" ||
    { echo "   FAIL: the downloaded bytes differ"; failed=1; }
  report "$size"
  echo "   left afterwards: $(cd "$work/home/downloads" && ls -A | tr '\n' ' ')"
  rm -f "$work/one.tar" "$work/home/downloads/one.tar"
  stop_proxy
}

echo "Resume benchmark on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg))${settings:+, with $settings}"
for part in $parts; do
  case "$part" in
    upload) upload_part ;;
    download) download_part ;;
    *) echo "unknown part $part (upload, download)" >&2; exit 1 ;;
  esac
done
echo
((failed == 0)) && echo "Goals met." || { echo "Goals not met."; exit 1; }
