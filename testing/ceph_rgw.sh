#!/usr/bin/env bash
# Starts a single-node Ceph cluster on loopback and a RADOS Gateway in front
# of it, for the tests: one monitor, one manager, one OSD (BlueStore on a
# sparse file) and radosgw with the beast frontend, all under DIR and all on
# 127.0.0.1. Then it makes an S3 user with the given keys (allowed to make
# roles, for temporary credentials), prints
#
#   QRW-CEPH-READY port=<radosgw port>
#
# and stays until it is sent SIGTERM, or until process WATCH is gone (the
# test binary that started it), and then stops the daemons by their PIDs
# (also listed in DIR/pids).
#
# Usage: testing/ceph_rgw.sh DIR MON_PORT RGW_PORT ACCESS_KEY SECRET_KEY WATCH
#
# Authentication inside the cluster is off (only loopback reaches it); S3
# requests are still signed and checked by radosgw. Every daemon logs to
# DIR/log; a failure prints the tail of the log of the daemon at fault.
set -euo pipefail

dir=$1 mon_port=$2 rgw_port=$3 access_key=$4 secret_key=$5 watch=$6
conf=$dir/ceph.conf
export CEPH_CONF=$conf
pids=()

# Asks every daemon to stop and reaps them, killing those still there after
# 3 seconds (their data goes with DIR, so a clean shutdown buys nothing).
stop() {
  trap - TERM INT EXIT
  [ -n "${watchdog_pid:-}" ] && kill "$watchdog_pid" 2>/dev/null || true
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  (sleep 3; kill -KILL "${pids[@]}" 2>/dev/null) &
  local killer=$!
  wait "${pids[@]}" 2>/dev/null || true
  kill "$killer" 2>/dev/null || true
}
trap 'stop; exit 0' TERM INT
trap 'stop' EXIT

fail() {
  echo "ceph_rgw: $1" >&2
  [ -n "${2:-}" ] && [ -f "$dir/log/$2.log" ] && tail -n 30 "$dir/log/$2.log" >&2
  exit 1
}

# Starts a daemon in the foreground of its own, in the background of this
# script, and keeps its PID.
start() {
  "$@" -c "$conf" -f >>"$dir/log/daemons.out" 2>&1 &
  pids+=($!)
  echo $! >>"$dir/pids"
}

# Waits up to $1 seconds for command $2... to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 2))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

write_conf() {
  local fsid=$1
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
mon initial members = a
public network = 127.0.0.0/8
public addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
crash dir = $dir/crash
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0

[mon]
mon data = $dir/mon/\$cluster-\$id

[mgr]
mgr data = $dir/mgr/\$cluster-\$id

[osd]
osd data = $dir/osd/\$cluster-\$id
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 32212254720
osd memory target = 939524096
# The tests' large objects are sparse files: zeros that take no room.
bluestore compression mode = force
bluestore compression algorithm = lz4

[client]
ms mon client mode = crc
ms client mode = crc

[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $dir/rgw
rgw sts key = qrwtestsstskey16
rgw s3 auth use sts = true
rgw enable usage log = false
EOF
}

start_mon() {
  monmaptool --create --fsid "$1" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/daemons.out" 2>&1 ||
    fail "the monitor's store could not be made" mon.a
  start ceph-mon -i a
  wait_for 60 ceph --connect-timeout 5 mon stat || fail "the monitor did not answer" mon.a
}

start_osd() {
  local uuid id
  uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(ceph osd new "$uuid") || fail "no OSD id was given" mon.a
  mkdir -p "$dir/osd/ceph-$id"
  ceph-osd -c "$conf" -i "$id" --mkfs --osd-uuid "$uuid" >>"$dir/log/daemons.out" 2>&1 ||
    fail "the OSD's store could not be made" "osd.$id"
  start ceph-osd -i "$id"
  wait_for 90 osd_up || fail "the OSD did not come up" "osd.$id"
}

osd_up() { ceph osd stat | grep -q '1 up'; }

# Whether something accepts connections on 127.0.0.1 port $1 (radosgw
# listens once it is ready to serve).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_rgw() {
  start radosgw -n client.rgw
  wait_for 120 listening "$rgw_port" ||
    fail "radosgw did not answer on port $rgw_port" client.rgw
}

make_user() {
  radosgw-admin user create --uid=quarrow --display-name="Quarrow tests" \
    --access-key="$access_key" --secret-key="$secret_key" >/dev/null ||
    fail "the S3 user could not be made" client.admin
  radosgw-admin caps add --uid=quarrow --caps="roles=*" >/dev/null ||
    fail "the S3 user could not be given roles" client.admin
}

# Stops everything once the test binary is gone, even when it was killed
# (and this script with it, which its death signal does): the daemons by the
# PIDs listed, then their folder.
watchdog() {
  while kill -0 "$watch" 2>/dev/null; do sleep 1; done
  # Still this script's child: the script lives, and its trap stops all.
  if [ "$(cut -d' ' -f4 "/proc/$BASHPID/stat")" = "$$" ]; then
    kill -TERM $$
    return
  fi
  local listed
  listed=$(cat "$dir/pids" 2>/dev/null) || true
  [ -n "$listed" ] || return 0
  # shellcheck disable=SC2086
  kill $listed 2>/dev/null || true
  sleep 3
  # shellcheck disable=SC2086
  kill -KILL $listed 2>/dev/null || true
  [ -f "$conf" ] && rm -rf "$dir"
}

main() {
  mkdir -p "$dir"/{log,run,crash,mon/ceph-a,mgr/ceph-x,rgw}
  local fsid
  fsid=$(cat /proc/sys/kernel/random/uuid)
  write_conf "$fsid"
  watchdog &
  watchdog_pid=$!
  start_mon "$fsid"
  start ceph-mgr -i x
  start_osd
  start_rgw
  make_user
  echo "QRW-CEPH-READY port=$rgw_port"
  while :; do sleep 1; done
}

main
