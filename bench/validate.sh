#!/usr/bin/env bash
# Compares qrw_validate on a tarred bag with the pair of commands a careful
# person would run by hand: `tar -xf` into a temporary directory, then
# `md5sum -c manifest-md5.txt` there. Two bags of about 1 GiB: 2,000 files of
# 524 KiB, and one file of 1 GiB. After a warm-up round, the best of five
# rounds counts for each command (see compare), so both sides read the tar
# file from the page cache. Memory is the largest peak of any counted run. Peak resident memory comes from GNU time (/usr/bin/time);
# where it is missing, from the kernel's own accounting of the process
# (VmHWM, sampled), which the script says when it prints.
#
#   bench/validate.sh [build directory]     (default: build-bench, Release)
#
# Goals: 2,000 files <= 0.5x the pair's time on 4 or more cores; one file
# <= 0.9x; peak memory below 64 MiB in both.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"

work="$(mktemp -d "${TMPDIR:-/tmp}/validate_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

gnu_time=""
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  gnu_time=/usr/bin/time
fi

# make_tarred_bag <name> <files> <bytes per file>: $work/<name>.tar holding
# the bag folder <name>; the folder itself is removed again.
make_tarred_bag() {
  local name="$1"
  make_bag "$work/$name" "$2" "$3"
  tar -C "$work" -cf "$work/$name.tar" "$name"
  rm -rf "${work:?}/$name"
}

# measure <output prefix> <command...>: runs the command (output discarded)
# and sets <prefix>_s to its wall time in seconds and <prefix>_kib to its
# peak resident memory in KiB.
measure() {
  local prefix="$1" start end kib=0 status=0
  shift
  start=$(date +%s.%N)
  if [ -n "$gnu_time" ]; then
    "$gnu_time" -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || status=$?
    kib=$(tail -n 1 "$work/rss")
  else
    "$@" >/dev/null 2>&1 &
    local pid=$! hwm
    while kill -0 "$pid" 2>/dev/null; do
      hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$hwm" ] && ((hwm > kib)) && kib=$hwm
      sleep 0.01
    done
    wait "$pid" || status=$?
  fi
  end=$(date +%s.%N)
  if ((status != 0)); then
    echo "command failed with status $status: $*" >&2
    exit 1
  fi
  printf -v "${prefix}_s" '%s' "$(echo "$end - $start" | bc -l)"
  printf -v "${prefix}_kib" '%s' "$kib"
}

# min <a> <b>: the smaller of two numbers
min() { if (($(echo "$1 < $2" | bc -l))); then echo "$1"; else echo "$2"; fi; }

# run_ours / run_pair: one measured run of each side; the pair unpacks into
# a fresh temporary directory and verifies there.
run_ours() { measure ours "$validate" "$1"; }
run_pair() {
  local tarfile="$1" name="$2" into
  into="$(mktemp -d "$work/pair.XXXXXX")"
  measure tar tar -xf "$tarfile" -C "$into"
  measure md5 env -C "$into/$name" md5sum --quiet -c manifest-md5.txt
  rm -rf "$into"
}

# compare <label> <bag name>: one warm-up round, then the best of $rounds
# rounds for each command, the two sides taking turns at going first. On a
# virtual machine the first writer of a gigabyte of fresh page-cache pages
# can pay several times the usual cost, so single runs vary by more than
# the margins measured; the best run of each side is the stable figure.
rounds=5
compare() {
  local label="$1" name="$2" tarfile="$work/$2.tar" round
  local ours_s ours_kib tar_s tar_kib md5_s md5_kib
  local best_ours=999999 best_tar=999999 best_md5=999999 max_ours_kib=0 max_pair_kib=0
  for ((round = 0; round <= rounds; round++)); do
    if ((round % 2 == 0)); then
      run_ours "$tarfile"
      run_pair "$tarfile" "$name"
    else
      run_pair "$tarfile" "$name"
      run_ours "$tarfile"
    fi
    sync
    ((round == 0)) && continue
    best_ours=$(min "$best_ours" "$ours_s")
    best_tar=$(min "$best_tar" "$tar_s")
    best_md5=$(min "$best_md5" "$md5_s")
    ((ours_kib > max_ours_kib)) && max_ours_kib=$ours_kib
    ((tar_kib > max_pair_kib)) && max_pair_kib=$tar_kib
    ((md5_kib > max_pair_kib)) && max_pair_kib=$md5_kib
  done
  local pair_s
  pair_s=$(echo "$best_tar + $best_md5" | bc -l)
  printf '%-22s qrw_validate %7.3f s %6.1f MiB   tar -xf %7.3f s + md5sum -c %7.3f s = %7.3f s %6.1f MiB   ratio %.2f\n' \
    "$label" "$best_ours" "$(echo "$max_ours_kib / 1024" | bc -l)" "$best_tar" "$best_md5" \
    "$pair_s" "$(echo "$max_pair_kib / 1024" | bc -l)" "$(echo "$best_ours / $pair_s" | bc -l)"
}

echo "cores (nproc): $(nproc)"
if [ -n "$gnu_time" ]; then
  echo "peak memory: GNU time (maximum resident set size)"
else
  echo "peak memory: VmHWM from /proc, sampled every 10 ms (GNU time not found)"
fi
make_tarred_bag bench.many_files 2000 $((131 * 4096))
compare "2000 files x 524 KiB" bench.many_files
rm -f "$work/bench.many_files.tar"
make_tarred_bag bench.one_file 1 $((1024 * 1024 * 1024))
compare "1 file x 1 GiB" bench.one_file
