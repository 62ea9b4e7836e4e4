#!/usr/bin/env bash
# qrw_validate --json against the fixed text, in the same run, on a bag
# whose report runs to a million lines (a manifest of 500,000 files that
# are missing): the JSON writer streams the report's lines from where they
# lie, so it should cost little time and no memory beyond the text's. The
# best of three rounds counts for each side; peak memory from GNU time.
#
#   bench/json.sh [build directory]     (default: build-bench, Release)
#
# Goal: --json within 1.5 times the text's time, and its peak memory within
# 1.1 times the text's.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
. "$repo/bench/lib.sh"
require_tools /usr/bin/time python3 bc
bench_build "$build" qrw_validate
validate="$build/partner-apps/qrw_validate/qrw_validate"

bench_workdir json_bench
trap 'rm -rf "$work"' EXIT

bag="$work/miami.json_bench"
make_bag "$bag" 1 4096
python3 - "$bag/manifest-md5.txt" <<'EOF'
import sys
with open(sys.argv[1], "a") as manifest:
    for i in range(500000):
        manifest.write("d41d8cd98f00b204e9800998ecf8427e data/missing/file_%07d.txt\n" % i)
EOF

# run <option>...: "<seconds> <peak KiB>" of one run on the bag (which fails:
# the status is not the point here).
run() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$validate" "$@" "$bag" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"  # after GNU time's line about the status
}

lines=$("$validate" "$bag" 2>/dev/null | wc -l || true)
best_text=999999 best_json=999999 peak_text=0 peak_json=0
for ((round = 0; round <= 3; round++)); do
  read -r text_s text_kib < <(run)
  read -r json_s json_kib < <(run --json)
  ((round == 0)) && continue
  best_text=$(min "$best_text" "$text_s")
  best_json=$(min "$best_json" "$json_s")
  peak_text=$text_kib peak_json=$json_kib
done
printf 'text output of %d lines   text %6.2f s %7d KiB   --json %6.2f s %7d KiB\n' \
  "$lines" "$best_text" "$peak_text" "$best_json" "$peak_json"
printf 'ratios (--json / text): time %.2fx, peak memory %.2fx\n' \
  "$(echo "$best_json / $best_text" | bc -l)" "$(echo "$peak_json / $peak_text" | bc -l)"
