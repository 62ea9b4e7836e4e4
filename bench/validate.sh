#!/usr/bin/env bash
# Compares qrw_validate on a tarred bag with the pair of commands a careful
# person would run by hand: `tar -xf` into a temporary directory, then
# `md5sum -c manifest-md5.txt` there; and on a bag directory with
# `md5sum -c` run in it. Three bags: 2,000 files of 524 KiB and one file of
# 1 GiB (about 1 GiB each), and 20,000 files of 100 bytes. The one-file tar
# is also compared with `openssl md5` of the tar file, the digest's own
# limit, since every byte is hashed once. After a warm-up round, the best of
# five rounds (fifteen for the small files) counts for each command (see
# compare), so both sides read from the page cache. Memory is the largest
# peak of any counted run. Peak resident memory comes from GNU time
# (/usr/bin/time); where it is missing, from the kernel's own accounting of
# the process (VmHWM, sampled), which the script says when it prints.
#
#   bench/validate.sh [--million] [build directory]   (default: build-bench, Release)
#
# Tar files list the bag's tag files and manifests before its data folder,
# as most tools write them.
#
# Goals, as a tar file against the pair: one file <= 1.05x of openssl md5
# in time and <= 1.1x in CPU time (an MD5-only bag is hashed by MD5 alone),
# 2,000 files <= 0.12x, 20,000 small files <= 0.10x; as a directory against
# md5sum -c: <= 0.3x on 2,000 and on 20,000 files; peak memory below 64 MiB
# throughout. A directory against the same bag as a tar file, with --strict
# on a 1 GiB file of MD5 and SHA-256 manifests and on ten 1 MiB files:
# within noise of 1.0x. With --million, also a tar of 10^6 empty payload files, timed
# against the qrw_validate of the main tree ($QRW_BASELINE_VALIDATE, by
# default /work/main/build/partner-apps/qrw_validate/qrw_validate) in the
# same run: at most 0.5x of its time, peak memory below 256 MiB. It takes a
# few minutes, most of them to make the tar.
#
# With QRW_COMPARE_VALIDATE set to another qrw_validate binary (an earlier
# build, say), every round of the tar and directory comparisons also times
# that one, and its best time and ratio follow on a line of their own.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
million=false
if [ "${1:-}" = "--million" ]; then
  million=true
  shift
fi
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"
other="${QRW_COMPARE_VALIDATE:-}"

bench_workdir validate_bench
trap 'rm -rf "$work"' EXIT

gnu_time=""
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  gnu_time=/usr/bin/time
fi

# tar_bag <name>: $work/<name>.tar of the bag folder $work/<name>, in the
# order most tools write a bag: the top folder, its tag files and manifests,
# then the data folder.
tar_bag() {
  local name="$1"
  (cd "$work" && { echo "$name"; find "$name" -mindepth 1 -maxdepth 1 ! -name data | sort;
                   find "$name/data"; } | tar --no-recursion -cf "$name.tar" -T -)
}

# make_tarred_bag <name> <files> <bytes per file>: $work/<name>.tar holding
# the bag folder <name>, which stays for the directory comparison. Sizes
# below 4 KiB make a bag of small files.
make_tarred_bag() {
  local name="$1"
  if (($3 < 4096)); then
    make_small_bag "$work/$name" "$2" "$3"
  else
    make_bag "$work/$name" "$2" "$3"
  fi
  tar_bag "$name"
}

# measure <output prefix> <command...>: runs the command (output discarded)
# and sets <prefix>_s to its wall time in seconds, <prefix>_kib to its
# peak resident memory in KiB and <prefix>_cpu to its CPU time (user and
# system) in seconds, 0 without GNU time. The clock is bash's own, read
# without a process of its own, which would count a fork and an exec of its
# own in a run of a few tens of milliseconds.
measure() {
  local prefix="$1" start end kib=0 cpu=0 status=0 user system
  shift
  start=$EPOCHREALTIME
  if [ -n "$gnu_time" ]; then
    "$gnu_time" -f '%M %U %S' -o "$work/rss" "$@" >/dev/null 2>&1 || status=$?
    read -r kib user system < <(tail -n 1 "$work/rss")
    cpu=$(echo "$user + $system" | bc -l)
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
  end=$EPOCHREALTIME
  if ((status != 0)); then
    echo "command failed with status $status: $*" >&2
    exit 1
  fi
  printf -v "${prefix}_s" '%s' "$(echo "$end - $start" | bc -l)"
  printf -v "${prefix}_kib" '%s' "$kib"
  printf -v "${prefix}_cpu" '%s' "$cpu"
}

# run_ours / run_pair: one measured run of each side; the pair unpacks into
# a fresh temporary directory and verifies there. For a directory (no tar
# file), the pair is md5sum -c alone, run in the bag.
run_ours() {
  measure ours "$validate" "${validate_options[@]}" "$1"
  if [ -n "$other" ]; then
    measure other "$other" "${validate_options[@]}" "$1"
  fi
}
validate_options=()
run_pair() {
  local tarfile="$1" name="$2" into
  if [ -d "$tarfile" ]; then
    tar_s=0 tar_kib=0
    measure md5 env -C "$tarfile" md5sum --quiet -c manifest-md5.txt
    return
  fi
  into="$(mktemp -d "$work/pair.XXXXXX")"
  measure tar tar -xf "$tarfile" -C "$into"
  measure md5 env -C "$into/$name" md5sum --quiet -c manifest-md5.txt
  rm -rf "$into"
}

# compare <label> <bag name> [<tar file or directory> [<rounds>]]: one
# warm-up round, then the best of <rounds> rounds (5 by default) for each
# command, the two sides taking turns at going first. On a virtual machine
# the first writer of a gigabyte of fresh page-cache pages can pay several
# times the usual cost, and a run of tens of milliseconds on every core
# waits for the most delayed of them, so single runs vary by more than the
# margins measured; the best run of each side is the stable figure.
compare() {
  local label="$1" name="$2" tarfile="${3:-$work/$2.tar}" rounds="${4:-5}" round
  local ours_s ours_kib tar_s tar_kib md5_s md5_kib other_s=0 other_kib=0
  local ours_cpu other_cpu=0 tar_cpu md5_cpu
  local best_ours=999999 best_tar=999999 best_md5=999999 max_ours_kib=0 max_pair_kib=0
  local best_other=999999 max_other_kib=0 best_ours_cpu=999999 best_other_cpu=999999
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
    best_other=$(min "$best_other" "$other_s")
    best_ours_cpu=$(min "$best_ours_cpu" "$ours_cpu")
    best_other_cpu=$(min "$best_other_cpu" "$other_cpu")
    ((other_kib > max_other_kib)) && max_other_kib=$other_kib
    best_tar=$(min "$best_tar" "$tar_s")
    best_md5=$(min "$best_md5" "$md5_s")
    ((ours_kib > max_ours_kib)) && max_ours_kib=$ours_kib
    ((tar_kib > max_pair_kib)) && max_pair_kib=$tar_kib
    ((md5_kib > max_pair_kib)) && max_pair_kib=$md5_kib
  done
  local pair_s
  pair_s=$(echo "$best_tar + $best_md5" | bc -l)
  printf '%-30s qrw_validate %7.3f s %6.1f MiB   tar -xf %7.3f s + md5sum -c %7.3f s = %7.3f s %6.1f MiB   ratio %.2f\n' \
    "$label" "$best_ours" "$(echo "$max_ours_kib / 1024" | bc -l)" "$best_tar" "$best_md5" \
    "$pair_s" "$(echo "$max_pair_kib / 1024" | bc -l)" "$(echo "$best_ours / $pair_s" | bc -l)"
  if [ -n "$other" ]; then
    printf '%-30s compared    %7.3f s %6.1f MiB   ratio %.2f\n' \
      "$label" "$best_other" "$(echo "$max_other_kib / 1024" | bc -l)" \
      "$(echo "$best_other / $pair_s" | bc -l)"
  fi
  last_ours_s=$best_ours
  last_other_s=$best_other
  last_ours_cpu=$best_ours_cpu
  last_other_cpu=$best_other_cpu
}

# compare_digest <label> <file>: qrw_validate's last best time, and its
# least CPU time, against the best of three runs of `openssl md5` of the
# same tar file.
compare_digest() {
  local label="$1" file="$2" best=999999 best_cpu=999999 md5_s md5_kib md5_cpu
  for _ in 1 2 3; do
    measure md5 openssl md5 "$file"
    best=$(min "$best" "$md5_s")
    best_cpu=$(min "$best_cpu" "$md5_cpu")
  done
  printf '%-30s qrw_validate %7.3f s   openssl md5 %7.3f s   ratio %.2f\n' \
    "$label" "$last_ours_s" "$best" "$(echo "$last_ours_s / $best" | bc -l)"
  if [ -n "$other" ]; then
    printf '%-30s compared    %7.3f s   openssl md5 %7.3f s   ratio %.2f\n' \
      "$label" "$last_other_s" "$best" "$(echo "$last_other_s / $best" | bc -l)"
  fi
  if [ -n "$gnu_time" ]; then
    printf '%-30s qrw_validate %7.3f CPU-s openssl md5 %7.3f CPU-s ratio %.2f\n' \
      "$label" "$last_ours_cpu" "$best_cpu" "$(echo "$last_ours_cpu / $best_cpu" | bc -l)"
    if [ -n "$other" ]; then
      printf '%-30s compared    %7.3f CPU-s openssl md5 %7.3f CPU-s ratio %.2f\n' \
        "$label" "$last_other_cpu" "$best_cpu" "$(echo "$last_other_cpu / $best_cpu" | bc -l)"
    fi
  fi
}

# compare_forms <label> <bag name> <option>...: qrw_validate with the
# options on the bag directory against the same bag as a tar file (the
# best of five rounds each, after a warm-up round), and with
# QRW_COMPARE_VALIDATE the other binary on both.
compare_forms() {
  local label="$1" name="$2" round form s dir_s=999999 tar_s=999999 odir_s=999999 otar_s=999999
  local ours_s ours_kib ours_cpu other_s other_kib other_cpu
  shift 2
  validate_options=("$@")
  for ((round = 0; round <= 5; round++)); do
    for form in "$work/$name" "$work/$name.tar"; do
      run_ours "$form"
      ((round == 0)) && continue
      if [ "$form" = "$work/$name" ]; then
        dir_s=$(min "$dir_s" "$ours_s")
        [ -n "$other" ] && odir_s=$(min "$odir_s" "$other_s")
      else
        tar_s=$(min "$tar_s" "$ours_s")
        [ -n "$other" ] && otar_s=$(min "$otar_s" "$other_s")
      fi
    done
  done
  validate_options=()
  printf '%-30s directory %7.3f s   tar file %7.3f s   ratio %.2f\n' \
    "$label" "$dir_s" "$tar_s" "$(echo "$dir_s / $tar_s" | bc -l)"
  if [ -n "$other" ]; then
    printf '%-30s compared: directory %7.3f s   tar file %7.3f s   ratio %.2f\n' \
      "$label" "$odir_s" "$otar_s" "$(echo "$odir_s / $otar_s" | bc -l)"
  fi
}

echo "cores (nproc): $(nproc)"
if [ -n "$gnu_time" ]; then
  echo "peak memory: GNU time (maximum resident set size)"
else
  echo "peak memory: VmHWM from /proc, sampled every 10 ms (GNU time not found)"
fi
# bench_bag <label> <name> <files> <bytes per file> [<rounds>]: the tar
# file against the pair, then the bag directory against md5sum -c.
bench_bag() {
  make_tarred_bag "$2" "$3" "$4"
  compare "$1, tar" "$2" "$work/$2.tar" "${5:-5}"
  [ "$3" = 1 ] && compare_digest "$1, tar" "$work/$2.tar"
  rm -f "$work/$2.tar"
  compare "$1, directory" "$2" "$work/$2" "${5:-5}"
  rm -rf "${work:?}/$2"
}

# The small files' runs are short: more rounds cost little there.
bench_bag "20000 files x 100 B" bench.small_files 20000 100 15
bench_bag "2000 files x 524 KiB" bench.many_files 2000 $((131 * 4096))
bench_bag "1 file x 1 GiB" bench.one_file 1 $((1024 * 1024 * 1024))

# A directory against the same bag as a tar file: with --strict a large
# file verified by an MD5 and a SHA-256 manifest, and a bag of ten 1 MiB
# files (the bags of bench/jobs.sh), each hashed as the tar read hashes it.
make_bag "$work/bench.strict" 1 $((1024 * 1024 * 1024))
(cd "$work/bench.strict" && sha256sum data/file0.bin >manifest-sha256.txt)
tar_bag bench.strict
compare_forms "1 file x 1 GiB, --strict" bench.strict --strict
rm -rf "${work:?}/bench.strict" "$work/bench.strict.tar"
make_bag "$work/bench.ten_files" 10 $((1024 * 1024))
tar_bag bench.ten_files
compare_forms "10 files x 1 MiB" bench.ten_files
rm -rf "${work:?}/bench.ten_files" "$work/bench.ten_files.tar"

# A tar of 10^6 empty payload files, written by tar from a name list (the
# files themselves made by one process), against the main tree's binary.
if $million; then
  baseline="${QRW_BASELINE_VALIDATE:-/work/main/build/partner-apps/qrw_validate/qrw_validate}"
  bag="$work/bench.million"
  mkdir -p "$bag/data"
  printf 'BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n' >"$bag/bagit.txt"
  printf 'Title:  Benchmark bag\n' >"$bag/bag-info.txt"
  printf 'Access:  Institution\n' >"$bag/quarrow-info.txt"
  (cd "$bag/data" && seq -f 'f%07g' 1 1000000 | xargs touch)
  (cd "$bag" && seq -f 'd41d8cd98f00b204e9800998ecf8427e  data/f%07g' 1 1000000 >manifest-md5.txt)
  tar -C "$work" -cf "$work/bench.million.tar" bench.million
  rm -rf "$bag"
  measure ours "$validate" "$work/bench.million.tar"
  if [ -x "$baseline" ]; then
    measure base "$baseline" "$work/bench.million.tar"
    printf '%-30s qrw_validate %7.3f s %6.1f MiB   main tree %7.3f s %6.1f MiB   ratio %.2f\n' \
      "10^6 empty files, tar" "$ours_s" "$(echo "$ours_kib / 1024" | bc -l)" "$base_s" \
      "$(echo "$base_kib / 1024" | bc -l)" "$(echo "$ours_s / $base_s" | bc -l)"
  else
    printf '%-30s qrw_validate %7.3f s %6.1f MiB   (no baseline at %s)\n' \
      "10^6 empty files, tar" "$ours_s" "$(echo "$ours_kib / 1024" | bc -l)" "$baseline"
  fi
  rm -f "$work/bench.million.tar"
fi
