#!/usr/bin/env bash
# Benchmarks of the storage programs against a local s3rver, each beside its
# peer in the same run:
#
#   1. qrw_list of a bucket of 100 objects against
#      `aws s3api list-objects --max-items 100`, whole process, best of 5 runs
#      each. Goal: qrw_list at least 5x faster.
#   2. qrw_delete of 200 names against `aws s3 rm --recursive` of the same 200
#      objects, whole process, both through a connection-counting TCP proxy in
#      front of s3rver. Goals: qrw_delete opens one connection for the run and
#      takes less time.
#   3. Peak resident memory (/usr/bin/time -v) of qrw_upload and qrw_download
#      --checksum=md5 on a file of BIG_BYTES (default 5.5 GiB, so the upload
#      is a multipart put in parts of 500000000 bytes). Goal: under 64 MiB.
#
#   bench/programs.sh [build directory]   (default: build-bench-programs, Release)
#   BIG_BYTES=0 skips part 3; the aws parts are skipped without aws on PATH.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench-programs}"
big_bytes="${BIG_BYTES:-5905580032}"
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
start_s3rver list100 del200 big
pids+=("$s3rver_pid")
port="$s3rver_port"

# A TCP proxy in front of the server that counts the connections it accepts
# (written to $work/connections after each one).
cat >"$work/proxy.js" <<'EOF'
const net = require('net');
const fs = require('fs');
const [target, countFile] = [Number(process.argv[2]), process.argv[3]];
let count = 0;
const server = net.createServer(client => {
  count++;
  fs.writeFileSync(countFile, String(count));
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

# 1. Listing 100 objects.
for i in $(seq -w 1 100); do printf 'object %s\n' "$i" >"$work/files/bag_$i.tar"; done
config "$work/list.conf" list100 list100
AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_upload/qrw_upload" --config="$work/list.conf" \
  "$work"/files/bag_*.tar >/dev/null
rows=$(AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_list/qrw_list" --config="$work/list.conf" | grep -c '  bag_')
echo
echo "1. list a bucket of $rows objects (best of 5, whole process)"
ours=$(AWS_ENDPOINT_URL_S3="$direct" best_ms 5 "$bin/qrw_list/qrw_list" --config="$work/list.conf")
echo "   qrw_list                              ${ours} ms"
if ((have_aws)); then
  theirs=$(best_ms 5 aws --endpoint-url "$direct" s3api list-objects --bucket list100 --max-items 100)
  echo "   aws s3api list-objects --max-items 100 ${theirs} ms"
  echo "   aws / qrw_list = $(ratio "$theirs" "$ours")x   (goal >= 5x)"
fi

# 2. Deleting 200 objects.
for i in $(seq -w 1 200); do printf 'object %s\n' "$i" >"$work/files/del_$i.tar"; done
names=()
for i in $(seq -w 1 200); do names+=("del_$i.tar"); done
config "$work/del.conf" del200 del200
fill() {
  AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_upload/qrw_upload" --config="$work/del.conf" \
    "$work"/files/del_*.tar >/dev/null
}
remaining() {
  AWS_ENDPOINT_URL_S3="$direct" "$bin/qrw_list/qrw_list" --config="$work/del.conf" --limit=1000 |
    grep -c '  del_' || true
}
echo
echo "2. delete 200 objects (whole process, through a connection-counting proxy)"
fill
echo 0 >"$work/connections"
start=$(now)
AWS_ENDPOINT_URL_S3="$counted" "$bin/qrw_delete/qrw_delete" --config="$work/del.conf" "${names[@]}" \
  >"$work/delete.out"
ours=$((($(now) - start) / 1000000))
echo "   qrw_delete            ${ours} ms, $(cat "$work/connections") connection(s), \
$(tail -n1 "$work/delete.out"), $(remaining) left"
if ((have_aws)); then
  fill
  echo 0 >"$work/connections"
  start=$(now)
  aws --endpoint-url "$counted" s3 rm --recursive --only-show-errors s3://del200 >/dev/null
  theirs=$((($(now) - start) / 1000000))
  echo "   aws s3 rm --recursive ${theirs} ms, $(cat "$work/connections") connection(s), $(remaining) left"
  echo "   aws / qrw_delete = $(ratio "$theirs" "$ours")x   (goal > 1x, and 1 connection)"
fi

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
