#!/usr/bin/env bash
# Benchmarks of the storage programs against a local s3rver, each beside its
# peers in the same run:
#
#   1. qrw_list of a bucket of LIST_KEYS objects (default 10000) against
#      `aws s3api list-objects --max-items LIST_KEYS`, whole process, best of
#      5 runs each (at 100 keys it mostly times the CLI's Python start-up).
#      Goal: qrw_list at least 5x faster.
#   2. qrw_delete of DELETE_NAMES names (default 1000) against `aws s3 rm
#      --recursive`, `rclone delete` and `s3cmd del --recursive` (where
#      installed) of the same objects, whole process, all through a
#      connection-counting TCP proxy in front of s3rver. Goals: qrw_delete
#      takes less time than aws and opens at most QRW_S3_MAX_CONCURRENCY
#      (16) connections. bench/wan.sh times the same over a 40 ms link.
#   3. Peak resident memory (/usr/bin/time -v) of qrw_upload and qrw_download
#      --checksum=md5 on a file of BIG_BYTES (default 5.5 GiB, so the upload
#      is a multipart put in parts of 500000000 bytes). Goal: under 64 MiB.
#
#   bench/programs.sh [build directory]   (default: build-bench-programs, Release)
#   BIG_BYTES=0 skips part 3; the peers' rows are skipped without them on PATH.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench-programs}"
big_bytes="${BIG_BYTES:-5905580032}"
list_keys="${LIST_KEYS:-10000}"
delete_names="${DELETE_NAMES:-1000}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_upload qrw_list qrw_download qrw_delete
bin="$build/partner-apps"
have_aws=0
command -v aws >/dev/null 2>&1 && have_aws=1

bench_workdir programs_bench
pids=()
cleanup() {
  stop_processes "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

# The local server on a free port, with the buckets of the benchmarks.
mkdir -p "$work/home" "$work/files"
start_s3rver listing deletes big
pids+=("$s3rver_pid")
port="$s3rver_port"

# A TCP proxy in front of the server that counts the connections it accepts
# (a line in $work/connections for each one).
cat >"$work/proxy.js" <<'EOF'
const net = require('net');
const fs = require('fs');
const [target, countFile] = [Number(process.argv[2]), process.argv[3]];
const server = net.createServer(client => {
  fs.appendFileSync(countFile, 'c\n');
  const upstream = net.connect(target, '127.0.0.1');
  client.pipe(upstream);
  upstream.pipe(client);
  client.on('error', () => upstream.destroy());
  upstream.on('error', () => client.destroy());
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
EOF
node "$work/proxy.js" "$port" "$work/connections" >"$work/proxy.log" 2>&1 &
pids+=($!)
proxy="$(wait_for_line "$work/proxy.log" '1p')"

bench_home
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
unset AWS_ENDPOINT_URL AWS_ENDPOINT_URL_S3
direct="http://127.0.0.1:$port"
counted="http://127.0.0.1:$proxy"

# config <file> <receiving> <restoration>
config() { partner_config "$1" "$2" "$3" "$work/downloads"; }

now() { date +%s%N; }
# best_ms <runs> <command...>: the shortest wall time of the runs, in ms
best_ms() {
  local runs="$1" best="" start elapsed
  shift
  for ((r = 0; r < runs; r++)); do
    start=$(now)
    "$@" >/dev/null
    elapsed=$((($(now) - start) / 1000))
    if [ -z "$best" ] || ((elapsed < best)); then best=$elapsed; fi
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}
ratio() { echo "scale=1; $1 / $2" | bc -l; }

echo "Machine: $(nproc) cores; aws: $( ((have_aws)) && aws --version 2>&1 | cut -d' ' -f1 || echo none)"

# fill_bucket <config> <files...>: puts the files, up to 16 at once.
fill_bucket() {
  local conf="$1"
  shift
  printf '%s\0' "$@" | AWS_ENDPOINT_URL_S3="$direct" xargs -0 -n 250 -P 16 \
    "$bin/qrw_upload/qrw_upload" --config="$conf" >/dev/null
}

# 1. Listing.
mkdir -p "$work/files/list"
for ((i = 1; i <= list_keys; i++)); do printf 'object %d\n' "$i" >"$work/files/list/$(printf 'bag_%06d.tar' "$i")"; done
config "$work/list.conf" listing listing
fill_bucket "$work/list.conf" "$work"/files/list/*
rm -rf "$work/files/list"
rows=$(AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_list/qrw_list" --config="$work/list.conf" \
  --limit="$list_keys" | grep -c '  bag_')
echo
echo "1. list a bucket of $rows objects (best of 5, whole process)"
ours=$(AWS_ENDPOINT_URL_S3="$direct" best_ms 5 "$bin/qrw_list/qrw_list" --config="$work/list.conf" \
  --limit="$list_keys")
printf "   %-44s %s ms\n" "qrw_list --limit=$list_keys" "$ours"
if ((have_aws)); then
  theirs=$(best_ms 5 aws --endpoint-url "$direct" s3api list-objects --bucket listing \
    --max-items "$list_keys")
  printf "   %-44s %s ms\n" "aws s3api list-objects --max-items $list_keys" "$theirs"
  echo "   aws / qrw_list = $(ratio "$theirs" "$ours")x   (goal >= 5x)"
fi

# 2. Deleting by name.
mkdir -p "$work/files/del"
names=()
for ((i = 1; i <= delete_names; i++)); do
  names+=("$(printf 'del_%05d.tar' "$i")")
  printf 'object %d\n' "$i" >"$work/files/del/${names[-1]}"
done
config "$work/del.conf" deletes deletes
fill() { fill_bucket "$work/del.conf" "$work"/files/del/*; }
remaining() {
  AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_list/qrw_list" --config="$work/del.conf" \
    --limit="$delete_names" | grep -c '  del_' || true
}
# timed_delete <label> <command...>: fills the bucket, runs the command
# through the proxy and prints its row; its time in ms is in $took.
timed_delete() {
  local label="$1" start
  shift
  fill
  : >"$work/connections"
  start=$(now)
  "$@" >"$work/delete.out" 2>&1
  took=$((($(now) - start) / 1000000))
  printf '   %-40s %6d ms, %3d connection(s), %d left\n' "$label" "$took" \
    "$(wc -l <"$work/connections")" "$(remaining)"
}
echo
echo "2. delete $delete_names objects (whole process, through a connection-counting proxy)"
timed_delete "qrw_delete (16 connections)" env AWS_ENDPOINT_URL_S3="$counted" \
  "$bin/qrw_delete/qrw_delete" --config="$work/del.conf" "${names[@]}"
ours=$took
echo "   $(tail -n1 "$work/delete.out")"
timed_delete "  the same, QRW_S3_MAX_CONCURRENCY=1" env AWS_ENDPOINT_URL_S3="$counted" \
  QRW_S3_MAX_CONCURRENCY=1 "$bin/qrw_delete/qrw_delete" --config="$work/del.conf" "${names[@]}"
if ((have_aws)); then
  timed_delete "aws s3 rm --recursive" aws --endpoint-url "$counted" s3 rm --recursive \
    --only-show-errors s3://deletes
  echo "   aws / qrw_delete = $(ratio "$took" "$ours")x   (goal > 1x)"
fi
if command -v rclone >/dev/null; then
  timed_delete "rclone delete" env -u AWS_CA_BUNDLE RCLONE_CONFIG_B_TYPE=s3 RCLONE_CONFIG_B_PROVIDER=Other \
    RCLONE_CONFIG_B_ENDPOINT="$counted" RCLONE_CONFIG_B_ACCESS_KEY_ID=S3RVER \
    RCLONE_CONFIG_B_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_B_FORCE_PATH_STYLE=true \
    rclone delete b:deletes
  echo "   rclone / qrw_delete = $(ratio "$took" "$ours")x"
fi
if command -v s3cmd >/dev/null; then
  printf '[default]\naccess_key = S3RVER\nsecret_key = S3RVER\nhost_base = %s\nhost_bucket = %s\nuse_https = False\n' \
    "127.0.0.1:$proxy" "127.0.0.1:$proxy" >"$work/s3cfg"
  timed_delete "s3cmd del --recursive" s3cmd -c "$work/s3cfg" --quiet del --recursive --force \
    s3://deletes/
  echo "   s3cmd / qrw_delete = $(ratio "$took" "$ours")x   (one DeleteObjects request a 1000 names)"
fi
rm -rf "$work/files/del"

# 3. Peak memory on a big file.
if ((big_bytes > 0)); then
  echo
  echo "3. peak memory on a file of $big_bytes bytes (sparse on disk)"
  truncate -s "$big_bytes" "$work/big.tar"
  config "$work/big.conf" big big
  rss() { sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$1"; }
  start=$(now)
  AWS_ENDPOINT_URL_S3="$direct" /usr/bin/time -v -o "$work/upload.time" \
    "$bin/qrw_upload/qrw_upload" --config="$work/big.conf" --verbose "$work/big.tar" >"$work/upload.out"
  up_s=$((($(now) - start) / 1000000000))
  grep -E 'multi-part|Finished' "$work/upload.out" | sed 's/^/   /'
  start=$(now)
  AWS_ENDPOINT_URL_S3="$direct" /usr/bin/time -v -o "$work/download.time" \
    "$bin/qrw_download/qrw_download" --config="$work/big.conf" --checksum=md5 big.tar \
    >"$work/download.out"
  down_s=$((($(now) - start) / 1000000000))
  grep -E '^\[|Finished' "$work/download.out" | sed 's/^/   /'
  echo "   qrw_upload   peak RSS $(($(rss "$work/upload.time") / 1024)) MiB (${up_s} s)   (goal < 64 MiB)"
  echo "   qrw_download peak RSS $(($(rss "$work/download.time") / 1024)) MiB (${down_s} s)   (goal < 64 MiB)"
fi
