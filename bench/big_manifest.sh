#!/usr/bin/env bash
# Peak memory and time of qrw_validate on a bag directory whose
# manifest-md5.txt lists a million files that are not there: every line
# gives two problems, so the report alone is some 200 MB. Its peer in the
# same run is `md5sum -c` of the same manifest in the bag, which reads the
# lines one at a time and reports each missing file. The same bag as a tar
# file is measured too, and its report compared with the directory's.
#
#   bench/big_manifest.sh [build directory] [lines]   (default: build-bench, 1000000)
#
# Set QRW_VALIDATE_BEFORE to another qrw_validate binary to measure it on
# the bag directory and the tar as well and to check that both print the
# same bytes.
#
# Goal: peak resident memory of qrw_validate below 256 MiB.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
lines="${2:-1000000}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"

if ! /usr/bin/time -f %M true >/dev/null 2>&1; then
  echo "big_manifest.sh needs GNU time (/usr/bin/time)" >&2
  exit 1
fi

bench_workdir big_manifest_bench
trap 'rm -rf "$work"' EXIT

bag="$work/miami.big_manifest"
mkdir -p "$bag/data"
printf 'BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n' >"$bag/bagit.txt"
printf 'Title:  Benchmark bag\n' >"$bag/bag-info.txt"
printf 'Access:  Institution\n' >"$bag/quarrow-info.txt"
printf 'present\n' >"$bag/data/present.txt"
awk -v n="$lines" 'BEGIN {
  for (i = 0; i < n; i++) printf "%032x data/missing/file%07d.bin\n", i * 2654435761 % 4294967296, i
}' >"$bag/manifest-md5.txt"

# run <name> <output file> <command...>: wall time and peak memory of one
# run, printed; the output kept for comparison.
run() {
  local name="$1" out="$2" start end
  shift 2
  start=$(date +%s.%N)
  "/usr/bin/time" -f %M -o "$work/rss" "$@" >"$out" 2>/dev/null || true
  end=$(date +%s.%N)
  kib=$(tail -n 1 "$work/rss")
  secs=$(echo "$end - $start" | bc -l)
  printf '%-22s %8.2f s  %8.1f MiB peak  %10d bytes of output\n' "$name" "$secs" \
    "$(echo "$kib / 1024" | bc -l)" "$(stat -c %s "$out")"
}

echo "bag directory, manifest of $lines lines naming missing files"
run "md5sum -c" "$work/md5sum.out" sh -c "cd '$bag' && exec md5sum -c manifest-md5.txt"
peer_s=$secs peer_kib=$kib
run "qrw_validate" "$work/qrw.out" "$validate" "$bag"
qrw_s=$secs qrw_kib=$kib
printf 'ratios qrw_validate / md5sum -c: time %.2fx, memory %.1fx\n' \
  "$(echo "$qrw_s / $peer_s" | bc -l)" "$(echo "$qrw_kib / $peer_kib" | bc -l)"
tar -C "$work" -cf "$work/miami.big_manifest.tar" miami.big_manifest
run "qrw_validate, tar" "$work/qrw_tar.out" "$validate" "$work/miami.big_manifest.tar"
tar_s=$secs tar_kib=$kib
if sed '1s/miami.big_manifest.tar/miami.big_manifest/' "$work/qrw_tar.out" | cmp -s - "$work/qrw.out"; then
  echo "tar output: the directory's report"
else
  echo "tar output: DIFFERS from the directory's" >&2
  exit 1
fi
# before <case> <now secs> <now KiB> <now output> <bag>: the other binary on
# the same bag, its ratios and whether it printed the same bytes.
before() {
  run "before, $1" "$work/before.out" "$QRW_VALIDATE_BEFORE" "$5"
  printf 'ratios now / before (%s): time %.2fx, memory %.2fx\n' "$1" \
    "$(echo "$2 / $secs" | bc -l)" "$(echo "$3 / $kib" | bc -l)"
  if cmp -s "$work/before.out" "$4"; then
    echo "output ($1): identical to before"
  else
    echo "output ($1): DIFFERS from before" >&2
    exit 1
  fi
}
if [ -n "${QRW_VALIDATE_BEFORE:-}" ]; then
  before directory "$qrw_s" "$qrw_kib" "$work/qrw.out" "$bag"
  before tar "$tar_s" "$tar_kib" "$work/qrw_tar.out" "$work/miami.big_manifest.tar"
fi
for pair in "directory:$qrw_kib" "tar:$tar_kib"; do
  if ((${pair#*:} < 256 * 1024)); then
    echo "goal met (${pair%%:*}): peak below 256 MiB"
  else
    echo "goal missed (${pair%%:*}): peak not below 256 MiB"
  fi
done
