#!/usr/bin/env bash
# Shows the four storage programs at work against a local S3 server:
# qrw_upload, qrw_list, qrw_download --checksum=md5 and qrw_delete, each
# printing its own output under a short header line.
#
#   scripts/demo.sh [BUILD_DIR]
#
# BUILD_DIR (default: build) is a build tree (programs under
# partner-apps/<name>/) or an install prefix (programs under bin/).
#
# The server (tools/s3rver) listens on a free loopback port with a receiving
# and a restoration bucket; the configuration file lives in a temporary home
# directory. Everything is stopped and removed on exit, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

program() {
  local name="$1"
  for candidate in "$build/bin/$name" "$build/partner-apps/$name/$name"; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "demo: $name not found under $build (build it with scripts/build.sh)" >&2
  exit 1
}
upload="$(program qrw_upload)"
list="$(program qrw_list)"
download="$(program qrw_download)"
delete="$(program qrw_delete)"

s3rver="$root/tools/s3rver/node_modules/.bin/s3rver"
if [ ! -x "$s3rver" ]; then
  echo "demo: $s3rver is missing (run scripts/setup.sh)" >&2
  exit 1
fi

work="$(mktemp -d /tmp/qrw-demo-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

receiving="demo.receiving.example.edu"
restoration="demo.restore.example.edu"

# Port 0 lets the server pick a free port; it names it on its first line.
mkdir -p "$work/s3" "$work/home" "$work/bags"
"$s3rver" -d "$work/s3" -a 127.0.0.1 -p 0 --silent \
  --configure-bucket "$receiving" --configure-bucket "$restoration" >"$work/s3rver.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^S3rver listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/s3rver.log")"
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/s3rver.log" >&2
    echo "demo: the local S3 server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the local S3 server did not report its port" >&2
  exit 1
fi

# The programs talk to the local server instead of Amazon S3, with its
# built-in development credentials.
export HOME="$work/home"
export AWS_ENDPOINT_URL_S3="http://127.0.0.1:$port"
export AWS_ACCESS_KEY_ID="S3RVER"
export AWS_SECRET_ACCESS_KEY="S3RVER"
unset AWS_ENDPOINT_URL

cat >"$HOME/.quarrow_partner.conf" <<EOF
# Config for the Quarrow upload and download programs (demo)
ReceivingBucket = '$receiving'
RestorationBucket = "$restoration"
DownloadDir = ~/restored
EOF
# The repository restores bags by putting them into the restoration bucket.
# Here a second configuration whose receiving bucket is the restoration
# bucket lets qrw_upload play that part.
cat >"$work/restore.conf" <<EOF
ReceivingBucket = $restoration
RestorationBucket = $restoration
DownloadDir = $work/unused
EOF
# Readable by the user alone, as the documentation asks (the programs warn otherwise).
chmod 600 "$HOME/.quarrow_partner.conf" "$work/restore.conf"

# Two small tarred bags.
make_bag() {
  local name="$1" text="$2"
  local dir="$work/bags/$name"
  mkdir -p "$dir/data"
  printf '%s\n' "$text" >"$dir/data/letter.txt"
  printf 'BagIt-Version: 0.97\nTag-File-Character-Encoding: UTF-8\n' >"$dir/bagit.txt"
  printf 'Title: %s\nAccess: Institution\n' "$name" >"$dir/quarrow-info.txt"
  (cd "$dir" && md5sum data/letter.txt >manifest-md5.txt)
  tar -C "$work/bags" -cf "$work/bags/$name.tar" "$name"
}
make_bag example.edu.letters_1912 "Dear Ada, the harvest was good this year."
make_bag example.edu.photos_1937 "Photographs of the 1937 county fair."
letters="$work/bags/example.edu.letters_1912.tar"
photos="$work/bags/example.edu.photos_1937.tar"

step() {
  printf '\n=== %s\n' "$*"
}

cd "$work/bags"
step "qrw_upload: two bags to the receiving bucket"
"$upload" --verbose example.edu.letters_1912.tar example.edu.photos_1937.tar

step "qrw_list --bucket=receiving"
"$list" --bucket=receiving

step "(the repository restores both bags into the restoration bucket)"
"$upload" --config="$work/restore.conf" "$letters" "$photos"

step "qrw_list --bucket=restoration"
"$list" --bucket=restoration

step "qrw_download --checksum=md5 example.edu.letters_1912.tar"
"$download" --checksum=md5 example.edu.letters_1912.tar
echo "local md5sum: $(md5sum <"$HOME/restored/example.edu.letters_1912.tar" | cut -d' ' -f1)"

step "qrw_delete example.edu.photos_1937.tar"
"$delete" example.edu.photos_1937.tar

step "qrw_list --bucket=restoration (after download and delete)"
"$list" --bucket=restoration
