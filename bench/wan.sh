#!/usr/bin/env bash
# Transfers over an emulated wide-area link, ours beside `aws s3 cp` (its
# defaults: 10 concurrent requests) in the same run.
#
# The link: two network namespaces, each with a tap device owned by a
# vde_switch, the two switches joined by a wirefilter that delays every frame
# by WAN_DELAY_MS each way (default 20, so 40 ms round trip) and drops
# WAN_LOSS percent of them each way (default 0.1). s3rver runs in the server
# namespace; the programs and the CLI run in the client namespace. Only
# namespace addresses are used; the host's network is not touched.
#
#   0. The link as measured: round trip (ping), what one TCP stream carries
#      and what 8 streams together carry (bench/wan/probe.js), and the share
#      of frames the link dropped (its random loss, plus the frames the VDE
#      processes could not queue when the senders filled the link).
#   1. Download of a WAN_DOWNLOAD_MIB object (default 1024): qrw_download
#      --checksum=md5 at its default concurrency, the same with
#      QRW_S3_MAX_CONCURRENCY=1 (one stream), and aws s3 cp.
#      Goals: ours / aws <= 0.8, one stream / ours >= 3, and ours / aws in
#      CPU seconds <= 1.2.
#   2. Upload of a sparse file of WAN_UPLOAD_MIB (default 6144, so a
#      multipart put): qrw_upload against aws s3 cp. Goal: ours / aws <= 0.9.
#   3. Upload of a sparse file of WAN_SINGLE_MIB (default 2048): the single
#      put that every bag below 5 GiB takes, one request and so one TCP
#      stream, beside curl's PUT of the same file (also one stream) and what
#      one stream of the link carried in part 0. Goal: ours / curl <= 1.1.
#   4. Deletion of WAN_DELETE_NAMES objects (default 1000), each a few bytes,
#      put from inside the server namespace: qrw_delete naming them at its
#      default concurrency, with QRW_S3_MAX_CONCURRENCY=1 (one name after
#      the other, as it was before) and with 32, against aws s3 rm --recursive, and
#      rclone delete and s3cmd del --recursive where installed.
#      Goal: ours / aws <= 1.0 (stretch 0.5).
#   5. Download of WAN_MANY_DOWN objects (default 8) of WAN_MANY_DOWN_MIB
#      (default 256) in one qrw_download run (part many_down), against
#      aws s3 cp --recursive of the same keys and one curl GET of each, all
#      at once (what the link carries in that many streams); each one's
#      share of that capacity. Goal: ours / aws <= 1.0. WAN_MANY_DOWN_ENV
#      adds rows of ours, one for each VAR=value setting it lists.
#   6. many_up: WAN_MANY_FILES sparse files (default 8) of WAN_MANY_MIB each
#      (default 256, single puts) uploaded in one run: qrw_upload naming
#      them all, aws s3 cp --recursive of their folder, and as many curl
#      PUTs at once, one a file, whose rate is taken as the link's capacity
#      for uploads; each row gives its share of that. Goal: ours / aws <= 1.0.
#   Peak resident memory of every transfer (/usr/bin/time). Goal: ours < 64 MiB,
#   the largest peak of ours shown at the end.
#   Each row also gives the CPU seconds of the program and of s3rver (one
#   node process) during it, to tell a busy end from a slow link.
#
#   bench/wan.sh [build directory]   (default: build-wan-bench, Release)
#
# Needs root (namespaces, tap devices), vde2, iproute2, iputils-ping, aws,
# curl and node (rclone and s3cmd are optional); about WAN_UPLOAD_MIB + 2 *
# WAN_DOWNLOAD_MIB MiB free under /tmp (many_down: twice its objects' MiB).
# WAN_CC sets the TCP congestion control of both namespaces (by default they
# keep the machine's), e.g. reno or cubic, loss-driven ones, in place of a
# model-driven bbr. A namespace allows only those of the machine's
# net.ipv4.tcp_allowed_congestion_control: one that the kernel has but does
# not allow is added to that list for the run, and the list is put back on
# exit. WAN_PROBE_MIB sizes the link's probe streams
# (default 128). Every transfer is stopped after WAN_TIMEOUT seconds (default 2400);
# everything is torn down on exit.
# WAN_PARTS picks the parts to run (default "link download many_down upload
# single delete many_up"; the round trip is always measured). WAN_DOWNLOAD_ENV adds download rows of ours, one
# for each VAR=value setting it lists (e.g. "QRW_S3_MAX_CONCURRENCY=8"),
# WAN_DOWNLOAD_SINGLE=0 leaves out the one-stream row, and WAN_DOWNLOAD_RUNS
# repeats the download part (default 1), each run with all its rows, to show
# how noisy the link is. WAN_TRACE=1 samples the client's TCP connections
# (ss, every 0.25 s) during each download of ours and prints how many were
# receiving, at what rate each, and how long fewer than half of them were
# (bench/wan/connections.awk).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-wan-bench}"
download_mib="${WAN_DOWNLOAD_MIB:-1024}"
upload_mib="${WAN_UPLOAD_MIB:-6144}"
single_mib="${WAN_SINGLE_MIB:-2048}"
delete_names="${WAN_DELETE_NAMES:-1000}"
many_files="${WAN_MANY_FILES:-8}"
many_mib="${WAN_MANY_MIB:-256}"
delay_ms="${WAN_DELAY_MS:-20}"
loss="${WAN_LOSS:-0.1}"
limit="${WAN_TIMEOUT:-2400}"
congestion="${WAN_CC:-}"
probe_mib="${WAN_PROBE_MIB:-128}"
parts="${WAN_PARTS:-link download many_down upload single delete many_up}"
extra_settings="${WAN_DOWNLOAD_ENV:-}"
single_row="${WAN_DOWNLOAD_SINGLE:-1}"
trace="${WAN_TRACE:-0}"
download_runs="${WAN_DOWNLOAD_RUNS:-1}"
. "$repo/bench/lib.sh"

((EUID == 0)) || { echo "wan.sh needs root (network namespaces and tap devices)" >&2; exit 1; }
require_tools vde_switch wirefilter ip ping aws node curl
s3rver="$repo/tools/s3rver/node_modules/s3rver/bin/s3rver.js"
[[ -f "$s3rver" ]] || { echo "s3rver not installed (scripts/setup.sh --tests)" >&2; exit 1; }
bench_build "$build" qrw_upload qrw_download qrw_delete
bin="$build/partner-apps"

bench_workdir wan_bench
srv="qrw-wan-s$$"
cli="qrw-wan-c$$"
server_ip=10.47.0.1
client_ip=10.47.0.2
pids=()

# stop_pid <pid>: asks the process to end and waits up to 5 s for it.
stop_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
}
allowed_before=""  # the machine's allowed congestion controls, when changed
cleanup() {
  set +e
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  for file in "$work"/*.pid; do [[ -s "$file" ]] && stop_pid "$(cat "$file")"; done
  ip netns del "$cli" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  [[ -n "$allowed_before" ]] &&
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed_before"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Run in the server or the client namespace. (Background processes are
# started with ip netns exec itself, so that $! is the process to stop.)
in_srv() { ip netns exec "$srv" "$@"; }
in_cli() { ip netns exec "$cli" "$@"; }

# The link. Datagram queues of 1000 frames between the VDE processes (with
# the default of 10 they drop frames of their own at every burst), and
# real-time priority for those processes, so that other work on the machine
# slows the link itself as little as possible.
# allow_congestion: lets namespaces choose $congestion when the kernel has it
# but the machine does not allow it; cleanup puts the list back.
allow_congestion() {
  local allowed
  allowed="$(sysctl -n net.ipv4.tcp_allowed_congestion_control)"
  [[ " $allowed " == *" $congestion "* ]] && return
  [[ " $(sysctl -n net.ipv4.tcp_available_congestion_control) " == *" $congestion "* ]] ||
    { echo "congestion control $congestion is not in this kernel" >&2; exit 1; }
  allowed_before="$allowed"
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed $congestion"
}

build_link() {
  local ns
  [[ -n "$congestion" ]] && allow_congestion
  for ns in "$srv" "$cli"; do
    ip netns add "$ns" || { echo "cannot create network namespace $ns" >&2; exit 1; }
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" sysctl -qw net.unix.max_dgram_qlen=1000
    if [[ -n "$congestion" ]]; then
      ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$congestion" ||
        { echo "congestion control $congestion not allowed in a namespace" >&2; exit 1; }
    fi
  done
  in_srv vde_switch -s "$work/switch-s" -t tap0 -d -p "$work/switch-s.pid"
  in_cli vde_switch -s "$work/switch-c" -t tap0 -d -p "$work/switch-c.pid"
  in_cli wirefilter -v "$work/switch-s:$work/switch-c" -d "$delay_ms" -l "$loss" \
    --daemon --pidfile "$work/wirefilter.pid"
  for file in switch-s switch-c wirefilter; do
    for _ in $(seq 1 50); do [[ -s "$work/$file.pid" ]] && break; sleep 0.1; done
    [[ -s "$work/$file.pid" ]] || { echo "$file did not start" >&2; exit 1; }
    chrt -f -p 10 "$(cat "$work/$file.pid")" >/dev/null 2>&1 || true
  done
  in_srv ip addr add "$server_ip/24" dev tap0
  in_srv ip link set tap0 up
  in_cli ip addr add "$client_ip/24" dev tap0
  in_cli ip link set tap0 up
  in_cli ping -c 3 -W 2 -i 0.2 -q "$server_ip" >/dev/null ||
    { echo "no answer across the emulated link" >&2; exit 1; }
}

# frames <namespace> <tx|rx>: the tap device's frame counter.
frames() {
  ip netns exec "$1" cat "/sys/class/net/tap0/statistics/${2}_packets"
}

# probe <connections>: sets rate (MiB/s) and lost (% of frames) for
# $probe_mib MiB per connection sent from the server side, the loss counted
# from the two tap devices.
probe() {
  local port sent received bytes seconds
  ip netns exec "$srv" node "$repo/bench/wan/probe.js" serve "$server_ip" "$probe_mib" \
    >"$work/probe.log" 2>&1 &
  local probe_pid=$!
  pids+=("$probe_pid")
  port="$(wait_for_line "$work/probe.log" '1p')"
  sent=$(frames "$srv" tx)
  received=$(frames "$cli" rx)
  in_cli timeout "$limit" node "$repo/bench/wan/probe.js" fetch "$server_ip" "$port" "$1" \
    >"$work/probe.out" || { echo "the probe failed or took over $limit s" >&2; exit 1; }
  read -r bytes seconds <"$work/probe.out"
  sent=$(($(frames "$srv" tx) - sent))
  received=$(($(frames "$cli" rx) - received))
  stop_pid "$probe_pid"
  rate="$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / 1048576 / s }')"
  lost="$(awk -v t="$sent" -v r="$received" 'BEGIN { printf "%.2f", 100 * (t - r) / t }')"
}

# server_cpu: the CPU seconds s3rver has used so far.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$s3rver_pid/stat"
}

# measure <name> <command...>: runs the command in the client namespace,
# bounded by $limit; sets secs and peak (KiB), cpu (its user and system
# seconds) and srv_cpu (the server's CPU seconds meanwhile). Its output is
# in $work/<name>.out.
measure() {
  local name="$1" user system before
  shift
  before="$(server_cpu)"
  if ! in_cli timeout "$limit" /usr/bin/time -f "%e %M %U %S" -o "$work/$name.time" "$@" \
      >"$work/$name.out" 2>&1; then
    echo "$name failed or took over $limit s:" >&2
    cat "$work/$name.out" >&2
    exit 1
  fi
  read -r secs peak user system <"$work/$name.time"
  cpu="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.1f", u + s }')"
  srv_cpu="$(awk -v a="$(server_cpu)" -v b="$before" 'BEGIN { printf "%.1f", a - b }')"
}
# expect <name> <text>: fails unless the output of <name> holds the text.
expect() {
  grep -qF "$2" "$work/$1.out" || { echo "$1: no \"$2\" in its output:" >&2; cat "$work/$1.out" >&2; exit 1; }
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# row <label> <MiB moved> <seconds> <peak KiB>: with the CPU seconds of the
# program and of the server of the last measure.
row() {
  printf '   %-40s %8.1f s %7.1f MiB/s   peak %6s MiB   cpu %5s s, server %5s s\n' "$1" "$3" \
    "$(awk -v m="$2" -v s="$3" 'BEGIN { print m / s }')" "$(mib "$4")" "$cpu" "$srv_cpu"
}

build_link
mkdir -p "$work/s3" "$work/home" "$work/downloads"
ip netns exec "$srv" node -r "$repo/bench/wan/no_request_timeout.js" "$s3rver" -d "$work/s3" -a "$server_ip" -p 0 --silent --configure-bucket wan \
  >"$work/s3rver.log" 2>&1 &
s3rver_pid=$!
pids+=("$s3rver_pid")
port="$(wait_for_line "$work/s3rver.log" 's/^S3rver listening on [0-9.]*:\([0-9][0-9]*\)$/\1/p')"

bench_home
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
export AWS_ENDPOINT_URL_S3="http://$server_ip:$port"
unset AWS_ENDPOINT_URL QRW_S3_MAX_CONCURRENCY
partner_config "$work/partner.conf" wan wan "$work/downloads"
aws_rm() { in_cli aws s3 rm --quiet "s3://wan/$1"; }

echo "WAN benchmark on $(nproc) cores: wirefilter -d $delay_ms -l $loss between two namespaces," \
  "TCP congestion control $(in_cli sysctl -n net.ipv4.tcp_congestion_control)"
# The link runs in processes of this machine, so its capacity falls when
# other work loads the machine: the load is shown to judge a run by.
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
rtt="$(in_cli ping -c 20 -i 0.2 -q "$server_ip" |
  sed -n 's|^rtt [^=]*= \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|avg \2 ms (min \1, max \3)|p')"
echo
printf '   %-40s %s\n' "round trip (ping, 20 echoes)" "$rtt"

link_part() {
  echo
  echo "0. The link"
  probe 1
  one_stream="$rate"
  printf '   %-40s %8s MiB/s   (%s %% of its frames dropped)\n' "one TCP stream, $probe_mib MiB" "$rate" "$lost"
  probe 8
  printf '   %-40s %8s MiB/s   (%s %% of their frames dropped)\n' "8 TCP streams, $probe_mib MiB each" "$rate" "$lost"
}

# get <name> [VAR=value...]: one download of ours with --checksum=md5 and
# the environment given; sets secs and peak.
get() {
  local name="$1"
  shift
  measure_traced "$name" env "$@" "$bin/qrw_download/qrw_download" --config="$work/partner.conf" \
    --checksum=md5 --no-delete down.bin
  expect "$name" 'Finished. 1 succeeded'
  expect "$name" "with md5: $down_md5 "
  rm -f "$work/downloads/down.bin"
  ours_peak $peak
}

# ours_peak <KiB>: keeps the largest peak of our programs in peak_ours.
peak_ours=0
ours_peak() { (($1 > peak_ours)) && peak_ours=$1; return 0; }

# measure_traced <name> <command...>: measure, with WAN_TRACE the client's
# connections sampled meanwhile and their summary in trace_line.
measure_traced() {
  local name="$1" sampler
  if ((trace)); then
    ip netns exec "$cli" timeout "$limit" bash -c "while :; do echo T \$(date +%s.%N);
      ss -tinH dst $server_ip; sleep 0.25; done" >"$work/$name.ss" 2>/dev/null &
    sampler=$!
    pids+=("$sampler")
  fi
  measure "$@"
  if ((trace)); then
    stop_pid "$sampler"
    trace_line="$(awk -f "$repo/bench/wan/connections.awk" "$work/$name.ss")"
  fi
}
# row_traced <label> <MiB> <seconds> <peak KiB>: the row, and with WAN_TRACE
# the connections' summary of the download just measured.
row_traced() {
  row "$@"
  if ((trace)); then
    echo "$trace_line"
  fi
}

# 1. Download. The object is put from inside the server namespace, off the
# link, in one request, so that its ETag is its MD5.
# download_row <row>: one download of a row ("ours", "single", "aws" or
# "set:VAR=value"), its line printed and its time kept in took[<row>].
download_row() {
  case "$1" in
    ours)
      get ours-get
      row_traced "qrw_download --checksum=md5" "$download_mib" "$secs" "$peak" ;;
    single)
      get single-get QRW_S3_MAX_CONCURRENCY=1
      row_traced "  the same, QRW_S3_MAX_CONCURRENCY=1" "$download_mib" "$secs" "$peak" ;;
    set:*)
      get ours-set "${1#set:}"
      row_traced "  the same, ${1#set:}" "$download_mib" "$secs" "$peak" ;;
    aws)
      measure_traced aws-get aws s3 cp --quiet s3://wan/down.bin "$work/downloads/aws.bin"
      rm -f "$work/downloads/aws.bin"
      row_traced "aws s3 cp" "$download_mib" "$secs" "$peak" ;;
  esac
  took[$1]=$secs
  cpu_took[$1]=$cpu
  echo "$secs" >>"$work/times.$(echo "$1" | tr -c 'A-Za-z0-9_\n' '_')"
  echo "$cpu" >>"$work/cpus.$(echo "$1" | tr -c 'A-Za-z0-9_\n' '_')"
}

# median <row> [times|cpus]: the median of the row's times (or CPU
# seconds) over the runs.
median() {
  sort -n "$work/${2:-times}.$(echo "$1" | tr -c 'A-Za-z0-9_\n' '_')" |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratios <ours seconds> <aws seconds> <single seconds> <ours CPU seconds>
# <aws CPU seconds>: the goals' ratios.
ratios() {
  echo "   ours / aws = $(ratio "$1" "$2")   (goal <= 0.8)"
  echo "   ours / aws, CPU seconds = $(ratio "$4" "$5")   (goal <= 1.2)"
  if ((single_row)); then
    echo "   one stream / ours = $(ratio "$3" "$1")   (goal >= 3.0)"
  fi
}

# 1. Download. The object is put from inside the server namespace, off the
# link, in one request, so that its ETag is its MD5. Every run has all the
# rows; every second run takes them in the reverse order, so that no row
# always comes first (or last) in a run.
download_part() {
  head -c "$((download_mib << 20))" /dev/urandom >"$work/down.bin"
  down_md5="$(md5sum "$work/down.bin" | cut -d' ' -f1)"
  in_srv "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work/down.bin" >"$work/seed.out"
  expect seed 'Finished uploading. 1 succeeded'
  rm -f "$work/down.bin"
  local run setting rows=(ours) order=() i
  for setting in $extra_settings; do rows+=("set:$setting"); done
  if ((single_row)); then rows+=(single); fi
  rows+=(aws)
  declare -gA took=() cpu_took=()
  for ((run = 1; run <= download_runs; run++)); do
    echo
    echo "1. Download of $download_mib MiB (run $run of $download_runs," \
      "load average $(cut -d' ' -f1 /proc/loadavg))"
    order=("${rows[@]}")
    if ((run % 2 == 0)); then
      order=()
      for ((i = ${#rows[@]} - 1; i >= 0; i--)); do order+=("${rows[i]}"); done
    fi
    for setting in "${order[@]}"; do download_row "$setting"; done
    ratios "${took[ours]}" "${took[aws]}" "${took[single]:-0}" "${cpu_took[ours]}" \
      "${cpu_took[aws]}"
  done
  if ((download_runs > 1)); then
    echo
    echo "1. Download of $download_mib MiB: median of $download_runs runs"
    for setting in "${rows[@]}"; do
      printf '   %-40s %8.1f s   cpu %5.1f s\n' "$setting" "$(median "$setting")" \
        "$(median "$setting" cpus)"
    done
    ratios "$(median ours)" "$(median aws)" "$( ((single_row)) && median single || echo 0)" \
      "$(median ours cpus)" "$(median aws cpus)"
  fi
  aws_rm down.bin
}

# 5. Download of several objects in one run (many_down): WAN_MANY_DOWN
# objects (default 8) of WAN_MANY_DOWN_MIB (default 256), put from inside the
# server namespace in one request each (their ETags are their MD5s): one
# qrw_download --checksum=md5 --no-delete naming them all, aws s3 cp
# --recursive of the same keys, and one curl GET of each at once, all
# together, which is what the link carries in that many streams (its
# capacity here). Each row's share of that capacity is printed.
# WAN_MANY_DOWN_ENV adds rows of ours, one for each VAR=value it lists.
many_down_part() {
  local count="${WAN_MANY_DOWN:-8}" mib="${WAN_MANY_DOWN_MIB:-256}" i name total setting
  local names=() sums=() ours_s aws_s curl_s
  mkdir -p "$work/many"
  for ((i = 1; i <= count; i++)); do
    name="$(printf 'many-%02d.tar' "$i")"
    names+=("$name")
    head -c "$((mib << 20))" /dev/urandom >"$work/many/$name"
    sums+=("$(md5sum "$work/many/$name" | cut -d' ' -f1)")
  done
  in_srv "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work"/many/* >"$work/seed.out"
  expect seed "Finished uploading. $count succeeded, 0 failed."
  rm -rf "$work/many"
  total=$((count * mib))
  echo
  echo "5. Download of $count objects of $mib MiB in one run (load average" \
    "$(cut -d' ' -f1 /proc/loadavg))"
  measure_traced ours-many "$bin/qrw_download/qrw_download" --config="$work/partner.conf" \
    --checksum=md5 --no-delete "${names[@]}"
  expect ours-many "Finished. $count succeeded, 0 failed"
  for ((i = 0; i < count; i++)); do
    expect ours-many "[OK]    Downloaded ${names[i]} with md5: ${sums[i]} "
  done
  ours_s=$secs
  ours_peak "$peak"
  row_traced "qrw_download, $count names" "$total" "$secs" "$peak"
  rm -f "$work/downloads"/many-*.tar
  for setting in ${WAN_MANY_DOWN_ENV:-}; do
    measure_traced ours-many-set env "$setting" "$bin/qrw_download/qrw_download" \
      --config="$work/partner.conf" --checksum=md5 --no-delete "${names[@]}"
    expect ours-many-set "Finished. $count succeeded, 0 failed"
    ours_peak "$peak"
    row_traced "  the same, $setting" "$total" "$secs" "$peak"
    rm -f "$work/downloads"/many-*.tar
  done
  measure_traced aws-many aws s3 cp --quiet --recursive s3://wan/ "$work/downloads/aws-many/" \
    --exclude '*' --include 'many-*'
  aws_s=$secs
  row_traced "aws s3 cp --recursive" "$total" "$secs" "$peak"
  rm -rf "$work/downloads/aws-many"
  mkdir -p "$work/downloads/curl-many"
  # shellcheck disable=SC2016
  measure curl-many bash -c 'dir="$1"; shift; for name in "$@"; do
      curl -sS --fail --aws-sigv4 "aws:amz:us-east-1:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
        --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" -o "$dir/$name" \
        "$AWS_ENDPOINT_URL_S3/wan/$name" & done; wait' curl-many "$work/downloads/curl-many" \
    "${names[@]}"
  [[ "$(cat "$work/downloads/curl-many"/* | wc -c)" == "$((total << 20))" ]] ||
    { echo "curl-many fetched too little:" >&2; cat "$work/curl-many.out" >&2; exit 1; }
  curl_s=$secs
  row "$count curl GETs at once (the link)" "$total" "$secs" "$peak"
  rm -rf "$work/downloads/curl-many"
  for name in "${names[@]}"; do aws_rm "$name"; done
  echo "   ours / aws = $(ratio "$ours_s" "$aws_s")   (goal <= 1.0)"
  echo "   ours / $count curl GETs = $(ratio "$ours_s" "$curl_s")"
  echo "   share of the link's capacity ($count curl GETs at once," \
    "$(awk -v m="$total" -v s="$curl_s" 'BEGIN { printf "%.1f", m / s }') MiB/s):" \
    "ours $(ratio "$curl_s" "$ours_s"), aws $(ratio "$curl_s" "$aws_s")"
}

# 2. Upload of a sparse file.
upload_part() {
  truncate -s "$((upload_mib << 20))" "$work/up.tar"
  local kind="single put" ours_s aws_s
  (((upload_mib << 20) >= 5368709120)) && kind="multipart"
  echo
  echo "2. Upload of a sparse file of $upload_mib MiB ($kind)"
  measure ours-put "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work/up.tar"
  expect ours-put 'Finished uploading. 1 succeeded'
  ours_s=$secs
  ours_peak $peak
  row "qrw_upload" "$upload_mib" "$secs" "$peak"
  aws_rm up.tar
  measure aws-put aws s3 cp --quiet "$work/up.tar" s3://wan/up.tar
  aws_s=$secs
  row "aws s3 cp" "$upload_mib" "$secs" "$peak"
  aws_rm up.tar
  rm -f "$work/up.tar"
  echo "   ours / aws = $(ratio "$ours_s" "$aws_s")   (goal <= 0.9)"
}

# 5. Several files in one run: qrw_upload naming them all, aws s3 cp
# --recursive of their folder, and one curl PUT a file, all at once (the
# link's capacity for uploads: every file on a stream of its own from the
# start). Sparse files, so that reading them costs nothing; s3rver computes
# the MD5 of every body it stores, which its CPU seconds show.
many_up_part() {
  local i total ours_s aws_s curl_s capacity puts=""
  mkdir -p "$work/many"
  for ((i = 1; i <= many_files; i++)); do
    truncate -s "$((many_mib << 20))" "$work/many/many-$i.tar"
    puts+="curl -sS --fail -T $work/many/many-$i.tar --aws-sigv4 aws:amz:us-east-1:s3"
    puts+=" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --user $AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY"
    puts+=" $AWS_ENDPOINT_URL_S3/wan/curl-$i.tar & p+=(\$!); "
  done
  total=$((many_files * many_mib))
  many_rm() { in_cli aws s3 rm --quiet --recursive s3://wan/ --exclude '*' --include "$1"; }
  # curl_many <label>: the curl PUTs at once; keeps the fastest in curl_s.
  curl_many() {
    measure curl-many bash -c "p=(); $puts for q in \${p[@]}; do wait \$q || exit 1; done"
    row "$1" "$total" "$secs" "$peak"
    curl_s="$(awk -v a="$secs" -v b="${curl_s:-}" 'BEGIN { print (b == "" || a < b) ? a : b }')"
    many_rm 'curl-*'
  }
  echo
  echo "5. Upload of $many_files sparse files of $many_mib MiB in one run" \
    "(load average $(cut -d' ' -f1 /proc/loadavg))"
  curl_s=""
  curl_many "$many_files curl PUTs at once"
  measure ours-many "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work"/many/*.tar
  expect ours-many "Finished uploading. $many_files succeeded, 0 failed."
  ours_s=$secs
  ours_peak $peak
  row "qrw_upload" "$total" "$secs" "$peak"
  many_rm 'many-*'
  measure aws-many aws s3 cp --quiet --recursive "$work/many" s3://wan/many/
  aws_s=$secs
  row "aws s3 cp --recursive" "$total" "$secs" "$peak"
  many_rm 'many/*'
  # Once more at the end, so that the link's capacity is not taken from one
  # moment of a noisy machine: the faster of the two counts.
  curl_many "$many_files curl PUTs at once, again"
  rm -rf "$work/many"
  capacity="$(awk -v m="$total" -v s="$curl_s" 'BEGIN { print m / s }')"
  printf '   the link'"'"'s capacity for uploads: %.1f MiB/s (the faster curl row)\n' "$capacity"
  echo "   qrw_upload: $(share "$total" "$ours_s" "$capacity"); aws s3 cp:" \
    "$(share "$total" "$aws_s" "$capacity")"
  echo "   ours / aws = $(ratio "$ours_s" "$aws_s")   (goal <= 1.0)"
  echo "   ours / $many_files curl PUTs = $(ratio "$ours_s" "$curl_s")"
}
# share <MiB> <seconds> <capacity MiB/s>: the rate's share of the capacity.
share() {
  awk -v m="$1" -v s="$2" -v c="$3" 'BEGIN { printf "%.0f %% of the link'"'"'s capacity", 100 * m / s / c }'
}

# 3. The single put of a bag below 5 GiB, beside curl's PUT (signed with
# its --aws-sigv4, the body unsigned; one request, one stream).
one_stream=""
single_part() {
  truncate -s "$((single_mib << 20))" "$work/one.tar"
  local ours_s curl_s
  echo
  echo "3. Upload of a sparse file of $single_mib MiB (single put, one stream)"
  measure ours-single "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work/one.tar"
  expect ours-single 'Finished uploading. 1 succeeded'
  ours_s=$secs
  ours_peak $peak
  row "qrw_upload" "$single_mib" "$secs" "$peak"
  aws_rm one.tar
  measure curl-single curl -sS --fail -T "$work/one.tar" --aws-sigv4 "aws:amz:us-east-1:s3" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" "$AWS_ENDPOINT_URL_S3/wan/one.tar"
  curl_s=$secs
  row "curl -T (one PUT)" "$single_mib" "$secs" "$peak"
  aws_rm one.tar
  rm -f "$work/one.tar"
  echo "   ours / curl = $(ratio "$ours_s" "$curl_s")   (goal <= 1.1)"
  if [[ -n "$one_stream" ]]; then
    echo "   ours / one TCP stream of the link = $(awk -v m="$single_mib" -v s="$ours_s" \
      -v r="$one_stream" 'BEGIN { printf "%.2f", m / s / r }') of its rate"
  fi
}

# 4. Deletes of many names. The objects are put from the server namespace,
# off the link, before each row.
seed_deletes() {
  in_srv "$bin/qrw_upload/qrw_upload" --config="$work/partner.conf" "$work"/del/* >"$work/seed.out"
  expect seed "Finished uploading. $delete_names succeeded, 0 failed."
}
# left: how many of the objects the bucket still holds (listed off the link).
left() {
  in_srv aws s3 ls s3://wan/ | grep -c ' del-' || true
}
# delete_row <name> <label> <command...>: seeds, times the command, checks
# that nothing is left; keeps the time in took[<name>].
delete_row() {
  local name="$1" label="$2"
  shift 2
  seed_deletes
  measure "$name" "$@"
  [[ "$(left)" == 0 ]] || { echo "$name left objects behind:" >&2; cat "$work/$name.out" >&2; exit 1; }
  printf '   %-40s %8.1f s   peak %6s MiB   cpu %5s s, server %5s s\n' "$label" "$secs" \
    "$(mib "$peak")" "$cpu" "$srv_cpu"
  took[$name]=$secs
}
delete_part() {
  local i names=() rclone_env=()
  mkdir -p "$work/del"
  for ((i = 1; i <= delete_names; i++)); do
    names+=("$(printf 'del-%05d.tar' "$i")")
    echo "$i" >"$work/del/${names[-1]}"
  done
  declare -gA took=()
  echo
  echo "4. Deletion of $delete_names objects by name"
  delete_row ours-del "qrw_delete" "$bin/qrw_delete/qrw_delete" --config="$work/partner.conf" \
    "${names[@]}"
  expect ours-del "Finished. $delete_names succeeded, 0 failed"
  ours_peak "$peak"
  delete_row one-del "  the same, QRW_S3_MAX_CONCURRENCY=1" env QRW_S3_MAX_CONCURRENCY=1 \
    "$bin/qrw_delete/qrw_delete" --config="$work/partner.conf" "${names[@]}"
  ours_peak "$peak"
  delete_row wide-del "  the same, QRW_S3_MAX_CONCURRENCY=32" env QRW_S3_MAX_CONCURRENCY=32 \
    "$bin/qrw_delete/qrw_delete" --config="$work/partner.conf" "${names[@]}"
  delete_row aws-del "aws s3 rm --recursive" aws s3 rm --quiet --recursive s3://wan/ \
    --exclude '*' --include 'del-*'
  if command -v rclone >/dev/null; then
    rclone_env=(RCLONE_CONFIG_WAN_TYPE=s3 RCLONE_CONFIG_WAN_PROVIDER=Other
      RCLONE_CONFIG_WAN_ENDPOINT="$AWS_ENDPOINT_URL_S3" RCLONE_CONFIG_WAN_ACCESS_KEY_ID=S3RVER
      RCLONE_CONFIG_WAN_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_WAN_FORCE_PATH_STYLE=true)
    delete_row rclone-del "rclone delete" env -u AWS_CA_BUNDLE "${rclone_env[@]}" rclone delete --include 'del-*' wan:wan
  fi
  if command -v s3cmd >/dev/null; then
    printf '[default]\naccess_key = S3RVER\nsecret_key = S3RVER\nhost_base = %s\nhost_bucket = %s\nuse_https = False\n' \
      "${AWS_ENDPOINT_URL_S3#http://}" "${AWS_ENDPOINT_URL_S3#http://}" >"$work/s3cfg"
    delete_row s3cmd-del "s3cmd del --recursive" s3cmd -c "$work/s3cfg" --quiet del --recursive \
      --force s3://wan/
  fi
  rm -rf "$work/del"
  echo "   ours / aws = $(ratio "${took[ours-del]}" "${took[aws-del]}")   (goal <= 1.0, stretch 0.5)"
  echo "   one at a time / aws = $(ratio "${took[one-del]}" "${took[aws-del]}")"
  echo "   32 connections / aws = $(ratio "${took[wide-del]}" "${took[aws-del]}")"
  [[ -n "${took[rclone-del]:-}" ]] &&
    echo "   ours / rclone = $(ratio "${took[ours-del]}" "${took[rclone-del]}")"
  [[ -n "${took[s3cmd-del]:-}" ]] &&
    echo "   ours / s3cmd = $(ratio "${took[ours-del]}" "${took[s3cmd-del]}")"
  return 0
}

for part in $parts; do
  case "$part" in
    link) link_part ;;
    download) download_part ;;
    many_down) many_down_part ;;
    upload) upload_part ;;
    single) single_part ;;
    delete) delete_part ;;
    many_up) many_up_part ;;
    *) echo "unknown part $part (link, download, many_down, upload, single, delete, many_up)" >&2; exit 1 ;;
  esac
done
echo
echo "Largest peak memory of ours: $(mib "$peak_ours") MiB   (goal < 64)"
