#!/usr/bin/env bash
# qrw_validate on 100 tarred bags of 10 MiB each (10 payload files of
# 1 MiB), with --jobs equal to the cores against --jobs=1, in the same run.
# After a warm-up round, the best of three rounds counts for each side, so
# both read the tar files from the page cache. Prints both times and the
# speed-up.
#
#   bench/jobs.sh [build directory]     (default: build-bench, Release)
#
# Goal: --jobs=<cores> at least 4 times faster than --jobs=1.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"

bench_workdir jobs_bench
trap 'rm -rf "$work"' EXIT

bags=100
cores="$(nproc)"
make_bag "$work/miami.jobs_src" 10 $((1024 * 1024))
mkdir "$work/bags"
tars=()
for ((i = 0; i < bags; i++)); do
  # Each tar file's top folder bears the tar file's name.
  tar -C "$work" -cf "$work/bags/miami.jobs_$i.tar" \
    --transform "s,^miami.jobs_src,miami.jobs_$i," miami.jobs_src
  tars+=("$work/bags/miami.jobs_$i.tar")
done
rm -rf "$work/miami.jobs_src"

best_one=999999
best_all=999999
for ((round = 0; round <= 3; round++)); do
  one=$(seconds "$validate" --jobs=1 "${tars[@]}")
  all=$(seconds "$validate" --jobs="$cores" "${tars[@]}")
  ((round == 0)) && continue
  best_one=$(min "$best_one" "$one")
  best_all=$(min "$best_all" "$all")
done
echo "cores (nproc): $cores"
printf '%d bags x 10 MiB   --jobs=1 %7.3f s   --jobs=%d %7.3f s   speed-up %.2fx\n' \
  "$bags" "$best_one" "$cores" "$best_all" "$(echo "$best_one / $best_all" | bc -l)"
