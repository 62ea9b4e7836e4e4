#!/usr/bin/env bash
# qrw_validate --jobs=N on 100 bags of 10 MiB each (10 payload files of
# 1 MiB), N the cores (or JOBS), against `xargs -P N md5sum -c` over the
# manifests of the same bags, in the same run: the peer checks the payload
# against the manifest N bags at once, which is the bulk of what a
# validation does. Ours is timed on the bag directories (the same work as
# the peer) and on the tarred bags (reading the tar as well). After a
# warm-up round, the best of three rounds counts for each row, so all read
# from the page cache. (--jobs=1 is no baseline: it already hashes a bag's
# files in parallel.)
#
#   bench/jobs.sh [build directory]     (default: build-bench, Release)
#
# Goal: --jobs=N on the directories at most 1.2 times the peer's time.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"

bench_workdir jobs_bench
trap 'rm -rf "$work"' EXIT

bags=100
jobs="${JOBS:-$(nproc)}"
make_bag "$work/miami.jobs_src" 10 $((1024 * 1024))
mkdir "$work/bags" "$work/dirs"
tars=()
dirs=()
for ((i = 0; i < bags; i++)); do
  # Each tar file's top folder bears the tar file's name.
  tar -C "$work" -cf "$work/bags/miami.jobs_$i.tar" \
    --transform "s,^miami.jobs_src,miami.jobs_$i," miami.jobs_src
  tars+=("$work/bags/miami.jobs_$i.tar")
  cp -r "$work/miami.jobs_src" "$work/dirs/miami.jobs_$i"
  dirs+=("$work/dirs/miami.jobs_$i")
done
rm -rf "$work/miami.jobs_src"

# md5sum -c of one bag's manifest, run from the bag's folder.
peer() {
  printf '%s\0' "${dirs[@]}" |
    xargs -0 -n1 -P"$jobs" sh -c 'cd "$1" && md5sum -c --quiet manifest-md5.txt' peer
}

best_dirs=999999
best_tars=999999
best_peer=999999
for ((round = 0; round <= 3; round++)); do
  on_dirs=$(seconds "$validate" --jobs="$jobs" "${dirs[@]}")
  on_tars=$(seconds "$validate" --jobs="$jobs" "${tars[@]}")
  theirs=$(seconds peer)
  ((round == 0)) && continue
  best_dirs=$(min "$best_dirs" "$on_dirs")
  best_tars=$(min "$best_tars" "$on_tars")
  best_peer=$(min "$best_peer" "$theirs")
done
echo "cores (nproc): $(nproc); $bags bags x 10 MiB, $jobs at once (best of three rounds)"
printf '   %-44s %7.3f s\n' "qrw_validate --jobs=$jobs, bag directories" "$best_dirs" \
  "qrw_validate --jobs=$jobs, tarred bags" "$best_tars" \
  "xargs -P$jobs md5sum -c, bag directories" "$best_peer"
printf '   ours (directories) / md5sum = %.2f   (goal <= 1.2)\n' \
  "$(echo "$best_dirs / $best_peer" | bc -l)"
printf '   ours (tars) / md5sum = %.2f\n' "$(echo "$best_tars / $best_peer" | bc -l)"
