#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs every target, all at
# once, for the given number of seconds (default 30), each starting from its
# seed corpus under fuzz/corpus/<target>/. Fails when any target finds a
# crash, a sanitizer report, a leak, a timeout of one input (10 s) or an
# input that takes more than 2 GiB (1 GiB for validate, whose read holds
# little more than a few blocks whatever the tar declares); the input that
# did it is kept in
# build-fuzz/findings/, and the log shows the stack.
#
#   fuzz/run.sh [seconds] [target...]     (targets without "fuzz_": untar, flags, ...)
#
# New inputs a run finds go to build-fuzz/corpus/<target>/, which later runs
# start from too; the seed corpora in the repository are never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
build=build-fuzz

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DQRW_FUZZ=ON -DQRW_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/fuzz_configure.log" 2>&1 ||
  { cat "$build/fuzz_configure.log" >&2; exit 1; }
cmake --build "$build" -j"${QRW_BUILD_JOBS:-8}" --target fuzz_targets >"$build/fuzz_build.log" 2>&1 ||
  { cat "$build/fuzz_build.log" >&2; exit 1; }

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

# The untar target runs as the user nobody when started as root, so the
# folders it writes to are open to everyone.
mkdir -p "$build/corpus" "$build/findings" "$build/logs"
chmod 0777 "$build/findings"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  chmod 0777 "$build/corpus/$t"
  rss=2048
  [ "$t" = validate ] && rss=1024
  # No output from a run of the targets in `seconds` counts as a hang of
  # the whole run, which `timeout` ends.
  timeout --kill-after=10 $((seconds + 60)) \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/logs/$t.log" | tail -n1)
  if [ "$status" -eq 0 ]; then
    printf '%-14s ok       %10s runs  %8s runs/s\n' "$t" "${execs:-?}" "${speed:-?}"
  else
    failed=1
    printf '%-14s FINDING  status %d, log %s\n' "$t" "$status" "$build/logs/$t.log"
    grep -m1 -E "^==[0-9]+==ERROR|runtime error|fuzz_untar:|fuzz_validate:|ALARM|out-of-memory|Test unit written" \
      "$build/logs/$t.log" || true
  fi
done
exit "$failed"
