#!/usr/bin/env bash
# Compares the BagIt manifest check (RunChecksums, through bench/bagit_checksums)
# with `md5sum -c manifest-md5.txt` run in the bag, on two bags of about 1 GiB
# (2,000 files of 512 KiB, and one file of 1 GiB) and one of 20,000 files of
# 100 bytes, where the cost per file shows. Each command runs twice on a bag
# and the second, warm-cache run counts, so both read from the page cache.
#
#   bench/bagit.sh [build directory]     (default: build-bench, Release)
#
# Goals: 2,000 and 20,000 files <= 0.3x md5sum with 4 or more cores; one
# file <= 1.1x.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" bagit_checksums
bench="$build/bench/bagit_checksums"

bench_workdir bagit_bench
trap 'rm -rf "$work"' EXIT

# compare <label> <bag dir>
compare() {
  local label="$1" dir="$2" ours theirs
  seconds "$bench" "$dir" >/dev/null
  ours=$(seconds "$bench" "$dir")
  (cd "$dir" && seconds md5sum --quiet -c manifest-md5.txt) >/dev/null
  theirs=$(cd "$dir" && seconds md5sum --quiet -c manifest-md5.txt)
  printf '%-28s RunChecksums %7.3f s   md5sum -c %7.3f s   ratio %.2f\n' \
    "$label" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
}

echo "cores (nproc): $(nproc)"
make_small_bag "$work/small" 20000 100
compare "20000 files x 100 B" "$work/small"
rm -rf "$work/small"
make_bag "$work/many" 2000 $((512 * 1024))
compare "2000 files x 512 KiB" "$work/many"
rm -rf "$work/many"
make_bag "$work/one" 1 $((1024 * 1024 * 1024))
compare "1 file x 1 GiB" "$work/one"
