#!/usr/bin/env bash
# Kill-and-rerun trials against a local s3rver (started here on loopback):
#
#   1. Ranged downloads (an object of 256 MiB, on QRW_S3_MAX_CONCURRENCY
#      connections), capped by QRW_S3_MAX_BANDWIDTH and uncapped: each is
#      stopped at a random moment by SIGINT, SIGTERM or SIGKILL in turn, then
#      run again to its end.
#   2. Multipart uploads (a file of 5 GiB, parts of 500,000,000 bytes),
#      stopped and run again the same way.
#
# A run that ends before its signal comes is run again (with a new random
# moment), up to three times as many runs as trials, so that each kind
# counts its trials of runs that were stopped. After each rerun every byte
# is compared with the source (the downloaded file with the object's
# source, the stored object, as s3rver keeps it on disk, with the uploaded
# file), and nothing may be left behind: no partial or temporary file in the
# download folder, no unfinished upload in the bucket. The script prints the
# counts of each kind: runs started, runs the signal stopped before they
# ended, reruns that ended exact, trials that left something behind.
# Timings are not goals here; the counts are.
#
# s3rver does not list unfinished multipart uploads (ListMultipartUploads is
# not implemented), so the upload program can neither continue nor abort
# the upload of a run that was stopped after it had stored parts: the rerun
# starts a new one, and the parts of the old one stay in s3rver's store.
# They are counted as left behind, and a line after the table says so.
#
#   bench/kill_trials.sh [build directory]   (default: build-kill-bench, Release)
#
# KILL_TRIALS_DOWNLOADS and KILL_TRIALS_UPLOADS set the trials of each kind
# (default 20; 0 skips it), KILL_TRIALS_CAP the cap of the capped downloads
# (default 48M). Needs about 20 GB of free space under $TMPDIR (default
# /tmp) for the uploads; everything is deleted afterwards.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-kill-bench}"
. "$repo/bench/lib.sh"
bench_build "$build" qrw_upload qrw_download qrw_delete

readonly downloads="${KILL_TRIALS_DOWNLOADS:-20}"
readonly uploads="${KILL_TRIALS_UPLOADS:-20}"
readonly cap="${KILL_TRIALS_CAP:-48M}"
readonly download_bytes=$((256 << 20))
readonly upload_bytes=5368709120  # the smallest file that goes as a multipart upload
readonly upload="$build/partner-apps/qrw_upload/qrw_upload"
readonly download="$build/partner-apps/qrw_download/qrw_download"

bench_workdir kill_trials
s3rver_pid=""
running=""
cleanup() {
  stop_processes "$running" "$s3rver_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_s3rver trials
export AWS_ENDPOINT_URL_S3="http://127.0.0.1:$s3rver_port" AWS_ACCESS_KEY_ID=S3RVER \
  AWS_SECRET_ACCESS_KEY=S3RVER QRW_NO_PROGRESS=1
bench_home
mkdir -p "$work/home/downloads" "$work/src"
chmod 700 "$work/home/downloads"
partner_config "$work/home/.quarrow_partner.conf" trials trials "$work/home/downloads"
stored() { echo "$work/s3/trials/$1._S3rver_object"; }

# elapsed <command...>: the command's wall time in seconds (its output in
# $work/out); a failure ends the benchmark.
elapsed() {
  local start
  start=$(date +%s.%N)
  "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  echo "$(date +%s.%N) - $start" | bc -l
}

# stop_after <seconds> <signal> <command...>: runs the command, sends it the
# signal after the delay, and waits for it; true when the signal came before
# the command ended (its output in $work/out).
stop_after() {
  local delay="$1" signal="$2"
  shift 2
  "$@" >"$work/out" 2>&1 &
  running=$!
  sleep "$delay"
  local stopped=0
  kill -0 "$running" 2>/dev/null && { kill -s "$signal" "$running" 2>/dev/null && stopped=1; }
  wait "$running" 2>/dev/null || true
  running=""
  ((stopped))
}

# random_delay <seconds>: a moment between a tenth and nine tenths of it.
random_delay() {
  awk -v t="$1" -v r="$RANDOM" 'BEGIN { printf "%.2f", t * (0.1 + 0.8 * r / 32767) }'
}

readonly signals=(INT TERM KILL)

# download_trials <label> <trials> <cap or "">: prints one line of counts.
download_trials() {
  local label="$1" trials="$2" limit="$3" runs=0 stopped=0 exact=0 left=0 full
  local env=(env QRW_S3_MAX_BANDWIDTH="$limit")
  rm -f "$work/home/downloads/big.tar"
  full="$(elapsed "${env[@]}" "$download" --no-delete big.tar)"
  while ((stopped < trials && runs < 3 * trials)); do
    rm -f "$work/home/downloads/big.tar"
    runs=$((runs + 1))
    stop_after "$(random_delay "$full")" "${signals[stopped % 3]}" \
      "${env[@]}" "$download" --no-delete --checksum=md5 big.tar || continue
    stopped=$((stopped + 1))
    "${env[@]}" "$download" --no-delete --checksum=md5 big.tar >"$work/out" 2>&1 || true
    if grep -q "^\[OK\]    Downloaded big.tar with md5: $download_md5 $" "$work/out" &&
      cmp -s "$work/src/big.tar" "$work/home/downloads/big.tar"; then
      exact=$((exact + 1))
    else
      sed 's/^/      /' "$work/out" >&2
    fi
    if [ -n "$(find "$work/home/downloads" -name '.*' -print -quit)" ]; then
      left=$((left + 1))
      find "$work/home/downloads" -name '.*' -delete
    fi
  done
  printf '   %-22s %6d %8d %8d %13d\n' "$label" "$runs" "$stopped" "$exact" "$left"
}

# upload_trials <trials>: prints one line of counts.
upload_trials() {
  local trials="$1" runs=0 stopped=0 exact=0 left=0 full
  full="$(elapsed "$upload" "$work/src/huge.tar")"
  aws --endpoint-url "$AWS_ENDPOINT_URL_S3" s3 rm --quiet s3://trials/huge.tar
  while ((stopped < trials && runs < 3 * trials)); do
    runs=$((runs + 1))
    if ! stop_after "$(random_delay "$full")" "${signals[stopped % 3]}" \
      "$upload" "$work/src/huge.tar"; then
      aws --endpoint-url "$AWS_ENDPOINT_URL_S3" s3 rm --quiet s3://trials/huge.tar
      continue
    fi
    stopped=$((stopped + 1))
    "$upload" "$work/src/huge.tar" >"$work/out" 2>&1 || true
    if grep -q "^Finished uploading. 1 succeeded, 0 failed.$" "$work/out" &&
      cmp -s "$work/src/huge.tar" "$(stored huge.tar)"; then
      exact=$((exact + 1))
    else
      sed 's/^/      /' "$work/out" >&2
    fi
    if [ -n "$(find "$work/s3/trials" -path '*_S3rver_uploads/*' -print -quit 2>/dev/null)" ]; then
      left=$((left + 1))
    fi
    aws --endpoint-url "$AWS_ENDPOINT_URL_S3" s3 rm --quiet s3://trials/huge.tar
    rm -rf "$work/s3/trials/._S3rver_uploads"
  done
  printf '   %-22s %6d %8d %8d %13d\n' "multipart upload" "$runs" "$stopped" "$exact" "$left"
  if ((left > 0)) && ! aws --endpoint-url "$AWS_ENDPOINT_URL_S3" s3api list-multipart-uploads \
    --bucket trials >/dev/null 2>&1; then
    echo "   (the service cannot list unfinished uploads: those left behind are the parts of"
    echo "   stopped runs that no later run could find, to continue or abort them)"
  fi
}

echo "Kill trials on $(nproc) cores, s3rver at $AWS_ENDPOINT_URL_S3"
printf '   %-22s %6s %8s %8s %13s\n' "" "runs" "stopped" "exact" "left behind"
if ((downloads > 0)); then
  head -c "$download_bytes" /dev/urandom >"$work/src/big.tar"
  download_md5="$(md5sum "$work/src/big.tar" | cut -d' ' -f1)"
  "$upload" "$work/src/big.tar" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  download_trials "capped download ($cap)" "$downloads" "$cap"
  download_trials "uncapped download" "$downloads" ""
  rm -f "$work/src/big.tar" "$work/home/downloads/big.tar"
fi
if ((uploads > 0)); then
  head -c "$upload_bytes" /dev/urandom >"$work/src/huge.tar"
  upload_trials "$uploads"
fi
