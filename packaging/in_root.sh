#!/usr/bin/env bash
# Runs a command as root inside a Debian root folder (chroot) with its own
# /proc and its own /dev: a small tmpfs that holds only the usual device
# nodes (null, zero, full, random, urandom, tty), a /dev/pts of a new
# instance and a /dev/shm. The host's /dev is never bound into the root, so
# nothing run there can replace or remove a device node of the host.
#
#   packaging/in_root.sh ROOT SECONDS [NAME=VALUE...] COMMAND [ARG...]
#
# The mounts are made in a mount namespace of its own where one can be had,
# so they end with the command however it ends. Inside a chroot (whose / is
# no mount point, so a namespace's mounts cannot be made private) they are
# made here and taken down again when the command ends.
#
# The command runs with a clean environment (PATH, HOME=/root, LC_ALL,
# DEBIAN_FRONTEND=noninteractive and the NAME=VALUE pairs given) and is
# stopped after SECONDS. Its exit status is this script's.
set -euo pipefail
root="$1"
seconds="$2"
shift 2

if [ "${QRW_IN_ROOT_NAMESPACE:-}" != "$root" ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  # Into a private mount namespace first; this script again, inside it.
  exec env QRW_IN_ROOT_NAMESPACE="$root" \
    unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" "$root" "$seconds" "$@"
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
}
if [ "${QRW_IN_ROOT_NAMESPACE:-}" != "$root" ]; then
  trap unmount_all EXIT
  trap 'exit 143' TERM INT
fi
mount_at() {
  mount "$@"
  mounted+=("${*: -1}")
}

mount_at -t proc proc "$root/proc"
mount_at -t tmpfs -o mode=0755,nosuid,noexec,size=8m qrw-dev "$root/dev"
for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
  read -r name major minor <<<"$node"
  mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount_at -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount_at -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
for link in "fd /proc/self/fd" "stdin /proc/self/fd/0" "stdout /proc/self/fd/1" \
  "stderr /proc/self/fd/2"; do
  read -r name target <<<"$link"
  ln -s "$target" "$root/dev/$name"
done

status=0
timeout "$seconds" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" || status=$?
exit "$status"
