# Shared steps of the benchmark scripts; sourced, not run.

# bench_workdir <name>: makes the benchmark's scratch folder under $TMPDIR
# (default /tmp) and sets $work to it; the script removes it in its trap.
bench_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
}

# bench_build <build directory> <target>...: a Release build of the targets,
# without the tests; its log is shown only when the build fails.
bench_build() {
  local build="$1"
  shift
  mkdir -p "$build"
  if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRW_BUILD_TESTS=OFF &&
         cmake --build "$build" -j"${QRW_BUILD_JOBS:-$(nproc)}" --target "$@"; } >"$build/bench_build.log" 2>&1; then
    cat "$build/bench_build.log" >&2
    exit 1
  fi
}

# make_bag <dir> <files> <bytes per file>: a valid bag of random payload
# files with its MD5 manifest. Sizes are multiples of 4 KiB. Uses $work for
# scratch space.
make_bag() {
  local dir="$1" files="$2" size="$3"
  mkdir -p "$dir/data"
  printf 'BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n' >"$dir/bagit.txt"
  printf 'Title:  Benchmark bag\n' >"$dir/bag-info.txt"
  printf 'Access:  Institution\n' >"$dir/quarrow-info.txt"
  if ((files == 1)); then
    head -c "$size" /dev/urandom >"$dir/data/file0.bin"
  else
    # One random block, read at a different offset for each file, so that no
    # two files are alike and little time goes to the random generator.
    head -c $((size + files * 4096)) /dev/urandom >"$work/random"
    for ((i = 0; i < files; i++)); do
      dd if="$work/random" of="$dir/data/file$i.bin" bs=4096 skip="$i" \
        count=$((size / 4096)) status=none
    done
    rm -f "$work/random"
  fi
  (cd "$dir" && find data -type f -print0 | sort -z | xargs -0 md5sum >manifest-md5.txt)
}

# make_small_bag <dir> <files> <bytes per file>: a valid bag of many small
# random files of any size, cut from one random stream by a single split(1).
make_small_bag() {
  local dir="$1" files="$2" size="$3"
  mkdir -p "$dir/data"
  printf 'BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n' >"$dir/bagit.txt"
  printf 'Title:  Benchmark bag\n' >"$dir/bag-info.txt"
  printf 'Access:  Institution\n' >"$dir/quarrow-info.txt"
  head -c $((files * size)) /dev/urandom | (cd "$dir/data" && split -b "$size" -a 6 -d - f)
  (cd "$dir" && find data -type f -print0 | sort -z | xargs -0 md5sum >manifest-md5.txt)
}

# wait_for_line <log file> <sed script>: waits up to 10 s for the script to
# print something from the log (a port a server announced, say) and prints
# it; shows the log and fails when nothing comes.
wait_for_line() {
  local log="$1" script="$2" found=""
  for _ in $(seq 1 100); do
    found="$(sed -n "$script" "$log" 2>/dev/null | head -n1)"
    [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || { cat "$log" >&2; return 1; }
  echo "$found"
}

# proxy_report <log file> <proxy pid>: asks the loopback proxy of
# bench/reset_proxy.cc (SIGUSR1) to write its counts to its log and waits up
# to 2 s for the new "bytes_to_clients=" line; the caller reads the counts
# from the log's last lines.
proxy_report() {
  local log="$1" pid="$2" before
  before="$(grep -c '^bytes_to_clients=' "$log" || true)"
  kill -USR1 "$pid"
  for _ in $(seq 1 100); do
    (($(grep -c '^bytes_to_clients=' "$log" || true) > before)) && break
    sleep 0.02
  done
}

# require_tools <tool>...: ends the benchmark, naming the first tool that is
# not on the PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool not found (scripts/setup.sh --tests)" >&2; exit 1; }
  done
}

# free_port: a 127.0.0.1 port that is free now, for a daemon that takes its
# port from its configuration.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# seconds <command...>: wall time of one run of the command in seconds; its
# output is discarded, and a failure ends the benchmark.
seconds() {
  local start end
  start=$(date +%s.%N)
  if ! "$@" >/dev/null 2>&1; then
    echo "command failed: $1 $2 ..." >&2
    exit 1
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# min <a> <b>: the smaller of two numbers
min() { if (($(echo "$1 < $2" | bc -l))); then echo "$1"; else echo "$2"; fi; }

# start_s3rver <bucket>...: s3rver on a free 127.0.0.1 port with the given
# buckets, its data in $work/s3 and its log in $work/s3rver.log; sets
# s3rver_pid and s3rver_port once it listens.
start_s3rver() {
  local bucket args=()
  for bucket in "$@"; do args+=(--configure-bucket "$bucket"); done
  mkdir -p "$work/s3"
  node "$repo/tools/s3rver/node_modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 -p 0 \
    --silent "${args[@]}" >"$work/s3rver.log" 2>&1 &
  s3rver_pid=$!
  s3rver_port="$(wait_for_line "$work/s3rver.log" 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p')"
}

# stop_processes <pid>...: ends each process (empty ids are skipped) and
# waits for it.
stop_processes() {
  local pid
  for pid in "$@"; do
    [[ -n "$pid" ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# bench_home: HOME in $work/home, and the AWS CLI kept to an empty
# configuration of $work's, region us-east-1, without instance metadata.
bench_home() {
  export HOME="$work/home" AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
  export AWS_CONFIG_FILE="$work/aws-config" AWS_SHARED_CREDENTIALS_FILE="$work/aws-credentials"
  printf '[default]\n' >"$AWS_CONFIG_FILE"
}

# partner_config <file> <receiving bucket> <restoration bucket> <download dir>:
# a partner configuration file without keys, readable by its owner only (the
# programs warn of one that others may open).
partner_config() {
  printf 'ReceivingBucket = %s\nRestorationBucket = %s\nDownloadDir = %s\n' "$2" "$3" "$4" >"$1"
  chmod 600 "$1"
}
