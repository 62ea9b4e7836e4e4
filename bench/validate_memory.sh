#!/usr/bin/env bash
# Peak memory of qrw_validate against the number of a bag's files: bags of
# 10^5 and 10^6 payload files of 16 to 47 distinct bytes each, with their
# MD5 manifest, as a tar file (tag files and manifest first, as most tools
# write a bag) and as a directory. For each form it prints the peak resident
# memory at both sizes and the bytes a file that the step from 10^5 to 10^6
# files adds, beside the same for the qrw_validate of the main tree
# ($QRW_BASELINE_VALIDATE, by default
# /work/main/build/partner-apps/qrw_validate/qrw_validate) in the same run.
# Peak memory comes from GNU time (/usr/bin/time). It takes several minutes
# and about 5 GB of disk under $TMPDIR, most of it for the directory of
# 10^6 files.
#
#   bench/validate_memory.sh [build directory]   (default: build-bench, Release)
#
# Goals: below 256 MiB at 10^6 files, and at most 200 bytes a file from
# 10^5 to 10^6 files, for the tar file and the directory alike.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
require_tools /usr/bin/time
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"
baseline="${QRW_BASELINE_VALIDATE:-/work/main/build/partner-apps/qrw_validate/qrw_validate}"

bench_workdir validate_memory_bench
trap 'rm -rf "$work"' EXIT

# make_bag_of <dir> <files>: a valid bag of <files> payload files, file i
# holding "payload file <i>" padded to 16 + i % 32 bytes, so that no two
# digests are alike; the MD5 manifest is written by one awk run from the
# digests of one md5sum run.
make_bag_of() {
  local dir="$1" files="$2"
  mkdir -p "$dir/data"
  printf 'BagIt-Version:  0.97\nTag-File-Character-Encoding:  UTF-8\n' >"$dir/bagit.txt"
  printf 'Title:  Benchmark bag\n' >"$dir/bag-info.txt"
  printf 'Access:  Institution\n' >"$dir/quarrow-info.txt"
  (cd "$dir/data" && python3 - "$files" <<'PY'
import sys
for i in range(int(sys.argv[1])):
    with open("f%07d" % i, "w") as f:
        f.write(("payload file %d " % i).ljust(16 + i % 32, "x"))
PY
  )
  (cd "$dir" && find data -type f | sort | xargs md5sum >manifest-md5.txt)
}

# peak_kib <binary> <path>: the peak resident memory of one validation, in
# KiB; the bag must pass.
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" "$1" "$2" >/dev/null 2>&1 || {
    echo "validation failed: $1 $2" >&2
    exit 1
  }
  tail -n 1 "$work/rss"
}

declare -A peak
binaries=(ours)
[ -x "$baseline" ] && binaries+=(base)
for files in 100000 1000000; do
  name="miami.memory_$files"
  make_bag_of "$work/$name" "$files"
  (cd "$work" && { echo "$name"; find "$name" -mindepth 1 -maxdepth 1 ! -name data | sort;
                   find "$name/data"; } | tar --no-recursion -cf "$name.tar" -T -)
  for who in "${binaries[@]}"; do
    bin=$validate
    [ "$who" = base ] && bin=$baseline
    peak[$who,tar,$files]=$(peak_kib "$bin" "$work/$name.tar")
    peak[$who,directory,$files]=$(peak_kib "$bin" "$work/$name")
  done
  rm -rf "${work:?}/$name" "$work/$name.tar"
done

for form in tar directory; do
  for who in "${binaries[@]}"; do
    small=${peak[$who,$form,100000]}
    large=${peak[$who,$form,1000000]}
    label="qrw_validate"
    [ "$who" = base ] && label="main tree"
    printf '%-10s %-12s 10^5 files %7.1f MiB   10^6 files %7.1f MiB   %5.0f bytes a file\n' \
      "$form" "$label" "$(echo "$small / 1024" | bc -l)" "$(echo "$large / 1024" | bc -l)" \
      "$(echo "($large - $small) * 1024 / 900000" | bc -l)"
  done
done
