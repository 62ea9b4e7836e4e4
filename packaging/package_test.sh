#!/usr/bin/env bash
# Builds the Debian package as docs/install.md says, in a tree of its own,
# and checks it as a user of it would: its control fields (dependencies as
# dpkg-shlibdeps computed them from the programs' shared libraries), its
# exact list of files, stripped programs and readable pages, the hardening
# of Debian's flags; then installs it with apt-get into a fresh Debian 12
# root, where only the package's declared dependencies get installed, and
# runs the programs and shows a page there.
#
#   package_test.sh SOURCE_DIR VERSION plain|sanitized
#
# Where roots can be made (root, chroot, a mount namespace, debootstrap and
# a connection to the mirror), the package is built in a fresh Debian 12
# root that holds nothing but what the build commands of docs/install.md
# install, run there one by one on a copy of the source tree; so a package
# the build needs and a base Debian lacks fails the test. Elsewhere
# packaging/build_package.sh builds it in a folder of this test's own, the
# package is checked, and the install is skipped, with the reason. Either
# way the tree under test is not touched: cpack would relink the programs of
# a build tree while other tests run them.
#
# Each program must have read-only relocations and immediate binding, and
# lintian's pedantic run (when lintian is installed), which also knows which
# calls _FORTIFY_SOURCE guards, shows no hardening tag. Its informational
# tags are shown too: hardening-no-bindnow and hardening-no-fortify-functions
# are of that level.
#
# Every command in a root runs through packaging/in_root.sh, with the
# root's own /proc and /dev, so that nothing there reaches the host's device
# nodes, and nothing stays mounted after it. The Debian 12
# root is made once with debootstrap and kept, with the packages apt fetched
# into it, in $QRW_DEBIAN_ROOT_CACHE (default /var/tmp/qrw-debian12-root);
# every run builds and installs in fresh copies of it. $QRW_DEBIAN_MIRROR
# (default http://deb.debian.org/debian) names the mirror; QRW_BUILD_JOBS
# limits the build's parallel compiles.
set -uo pipefail
source_dir="$1"
version="$2"
flavour="$3"
package=quarrow-partner-tools
programs=(qrw_validate qrw_upload qrw_list qrw_download qrw_delete)
mirror="${QRW_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
cache="${QRW_DEBIAN_ROOT_CACHE:-/var/tmp/qrw-debian12-root}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
jobs="${QRW_BUILD_JOBS:-$(nproc)}"
in_root="$source_dir/packaging/in_root.sh"

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
step() {
  echo "== $* ($SECONDS s)"
}

[ "$flavour" = plain ] || skip "a sanitizer build is not packaged; the plain build's run of this test covers the package"
for tool in dpkg-deb readelf gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh --tests installs dpkg-dev)"
done

work="$(mktemp -d /var/tmp/qrw-package-test.XXXXXX)"
# The roots hold nothing mounted (in_root.sh's mounts end with it);
# --one-file-system keeps rm on this file system all the same.
trap 'rm -rf --one-file-system "$work"' EXIT

# Whatever ran in the roots left the host's device nodes as they were and
# nothing mounted under this test's folder.
expect_host_intact() {
  local node
  for node in null zero full random urandom tty; do
    [ -c "/dev/$node" ] || fail "the host's /dev/$node is no longer a character device"
  done
  ! grep -qF " $work" /proc/self/mountinfo || fail "something is still mounted under $work"
}

# Why no Debian 12 root can be made and used here, or nothing.
why_no_roots() {
  [ "$(id -u)" = 0 ] || { echo "installing it into a Debian 12 root needs root"; return; }
  chroot / true 2>/dev/null || { echo "chroot is not permitted here"; return; }
  command -v debootstrap >/dev/null ||
    { echo "debootstrap is missing (scripts/setup.sh --tests installs it)"; return; }
  [ -f "$keyring" ] || { echo "$keyring is missing, so a Debian 12 root cannot be verified"; return; }
  wget -q -T 15 -t 1 --spider "$mirror/dists/bookworm/Release" ||
    echo "no network to $mirror for a Debian 12 root"
}

# Runs a command in a mount namespace of its own where one can be had (not
# inside a chroot), so that whatever it mounts ends with it.
with_private_mounts() {
  if unshare --mount --propagation private true 2>/dev/null; then
    unshare --mount --propagation private -- "$@"
  else
    "$@"
  fi
}

# Makes the cached root once: one run at a time makes or uses it.
# debootstrap runs with mounts of its own where it can, so that whatever it
# mounts into the root (in a container it binds the host's device nodes)
# ends with it; debootstrap takes its own mounts down when it ends.
cached_root() {
  mkdir -p "$(dirname "$cache")"
  exec 9>"$cache.lock"
  flock -w 600 9 || fail "the cached root $cache stayed locked"
  [ -f "$cache/complete" ] && return
  step "debootstrap a Debian 12 root into $cache"
  rm -rf --one-file-system "$cache"
  mkdir -p "$cache/archives"
  with_private_mounts timeout 600 debootstrap --variant=minbase \
    --keyring="$keyring" bookworm "$cache/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; rm -rf --one-file-system "$cache"; fail "debootstrap failed"; }
  touch "$cache/complete"
}

# A fresh copy of the cached root at $1, with the mirror's sources and the
# packages apt fetched before, and apt's lists brought up to date.
fresh_root() {
  local root="$1"
  cp -a "$cache/root" "$root" || fail "cannot copy the cached root"
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
SOURCES
  cp "$cache/archives/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null
  bash "$in_root" "$root" 300 apt-get update -qq >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get update failed in the root"; }
}

# Keeps what apt fetched into root $1 for the next run.
keep_archives() {
  cp -n "$1/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null
}

# The commands of docs/install.md that build the package: the first block
# of the section "From the Debian package", its comments dropped.
install_md_build_commands() {
  awk '/^## / { section = ($0 == "## From the Debian package"); next }
       section && /^    [^ ]/ { block = 1; line = substr($0, 5); sub(/ +#.*/, "", line); print line; next }
       block { exit }' "$source_dir/docs/install.md"
}

# Builds the package in a fresh root from a copy of the source tree (no
# build folder, no node_modules, no .git), with the commands of
# docs/install.md and nothing else; leaves it in $work/out.
build_in_root() {
  local root="$work/build-root"
  fresh_root "$root"
  mkdir -p "$root/src" "$work/out"
  tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude=node_modules -cf - . |
    tar -C "$root/src" -xf - || fail "cannot copy the source tree into the build root"
  local commands
  commands="$(install_md_build_commands)"
  [ -n "$commands" ] || fail "docs/install.md names no build commands under \"From the Debian package\""
  while IFS= read -r command; do
    step "in the build root: $command"
    bash "$in_root" "$root" 1200 QRW_BUILD_JOBS="$jobs" bash -c "cd /src && $command" \
      >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "$command failed in a fresh Debian 12 root"; }
  done <<<"$commands"
  keep_archives "$root"
  cp "$root/src/build-deb/"*.deb "$work/out/" 2>/dev/null
}

roots_why="$(why_no_roots)"
if [ -z "$roots_why" ]; then
  cached_root
  build_in_root
else
  step "packaging/build_package.sh in a folder of its own ($roots_why)"
  QRW_BUILD_JOBS="$jobs" "$source_dir/packaging/build_package.sh" "$work/build-deb" >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; fail "packaging/build_package.sh failed"; }
  mkdir -p "$work/out" && cp "$work/build-deb/"*.deb "$work/out/" 2>/dev/null
fi
debs=("$work/out"/*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "the build made ${#debs[@]} packages: ${debs[*]}"
fi
deb="${debs[0]}"
arch="$(dpkg --print-architecture)"
[ "${deb##*/}" = "${package}_${version}-1_${arch}.deb" ] || fail "package file named ${deb##*/}"
echo "package: ${deb##*/}, $(stat -c %s "$deb") bytes"

step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
field Description | grep -q "qrw_validate" || fail "Description: $(field Description)"
depends="$(field Depends)"
echo "Depends: $depends"
# The package names of Depends, one a line.
depends_names="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"

step "contents"
# Every file and link, with its mode; directories left out.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($1, 2, 9), $2, $6 }' | sort -k3 >"$work/contents"
grep -v '^#' "$source_dir/packaging/installed_files.txt" |
  awk '{ print $1, "root/root", "./usr/" $2 }' | sort -k3 >"$work/expected"
diff -u "$work/expected" "$work/contents" || fail "the package's files differ from the list above"

dpkg-deb -x "$deb" "$work/x"
installed_size=0
for program in "${programs[@]}"; do
  binary="$work/x/usr/bin/$program"
  readelf -S "$binary" | grep -qE '\.(symtab|debug_info)' && fail "$program is not stripped"
  installed_size=$((installed_size + $(stat -c %s "$binary")))
  gzip -t "$work/x/usr/share/man/man1/$program.1.gz" || fail "$program.1.gz is no gzip file"
  readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >>"$work/needed"
done
sort -u -o "$work/needed" "$work/needed"
# Each library the programs need comes from a package that Depends names.
while read -r library; do
  owner="$(dpkg -S "*/$library" 2>/dev/null | head -1 | cut -d: -f1)"
  [ -n "$owner" ] || fail "no installed package holds $library"
  grep -qxF -- "$owner" <<<"$depends_names" || fail "the programs need $library of $owner, which Depends lacks"
done <"$work/needed"
echo "programs: $installed_size bytes stripped"
cmp -s "$work/x/usr/share/doc/$package/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs"
cmp -s "$work/x/usr/share/doc/$package/examples/quarrow_partner.conf.sample" \
  "$source_dir/examples/quarrow_partner.conf.sample" || fail "the sample configuration differs"

step "hardening"
for program in "${programs[@]}"; do
  binary="$work/x/usr/bin/$program"
  readelf -lW "$binary" | grep -q GNU_RELRO || fail "$program has no read-only relocations (relro)"
  readelf -dW "$binary" | grep -qE '\(BIND_NOW\)|\(FLAGS_1\).* NOW' ||
    fail "$program is not linked for immediate binding (bindnow)"
done
if command -v lintian >/dev/null; then
  lintian --display-info --pedantic "$deb" >"$work/lintian.log" 2>&1
  cat "$work/lintian.log"
  ! grep -E '^[EWIPX]: [^ ]+: hardening-' "$work/lintian.log" || fail "lintian reports hardening tags"
else
  echo "lintian is not installed (scripts/setup.sh --tests installs it); its run skipped"
fi

expect_host_intact
[ -z "$roots_why" ] || skip "package built and checked; $roots_why"

in_fresh() {
  bash "$in_root" "$work/root" 300 "$@"
}

step "fresh root from $cache"
fresh_root "$work/root"
cp "$deb" "$work/root/tmp/"
in_fresh dpkg-query -W -f '${Package}\n' | sort >"$work/before"
step "apt-get install ./${deb##*/} (no recommended packages)"
in_fresh apt-get install -y -qq --no-install-recommends "/tmp/${deb##*/}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install of the package failed in the root"; }
in_fresh dpkg-query -W -f '${Package}\n' | sort >"$work/after"
echo "installed with it: $(comm -13 "$work/before" "$work/after" | tr '\n' ' ')"

step "the programs in the root"
for program in "${programs[@]}"; do
  out="$(in_fresh "$program" --version 2>&1)" || fail "$program --version failed in the root: $out"
  [ "$(head -1 <<<"$out")" = "$program Version $version" ] || fail "$program --version printed: $out"
done
mkdir -p "$work/root/tmp/bags"
cp "$source_dir/examples/miami.letters_1921.tar" "$source_dir/examples/miami.bad_checksum.tar" "$work/root/tmp/bags/"
out="$(in_fresh sh -c 'cd /tmp/bags && qrw_validate miami.letters_1921.tar')" ||
  fail "qrw_validate of a good bag failed in the root: $out"
grep -q '^\[PASS\] miami.letters_1921.tar' <<<"$out" || fail "qrw_validate printed: $out"
out="$(in_fresh sh -c 'cd /tmp/bags && qrw_validate miami.bad_checksum.tar')" && fail "a bad bag passed: $out"
grep -q '^\[FAIL\] miami.bad_checksum.tar' <<<"$out" || fail "qrw_validate printed: $out"
out="$(in_fresh bash -c 'source /usr/share/bash-completion/completions/qrw_list && complete -p qrw_list')" ||
  fail "the completion does not load in the root: $out"

step "man qrw_validate and completion (with man-db and bash-completion added)"
in_fresh apt-get install -y -qq --no-install-recommends man-db bash-completion >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install man-db bash-completion failed in the root"; }
out="$(in_fresh env MANWIDTH=80 man -P cat qrw_validate 2>&1)" || fail "man qrw_validate failed: $out"
grep -qE "qrw_validate +- +check +BagIt +bags" <<<"$out" || fail "man qrw_validate showed: $out"
for program in "${programs[@]}"; do
  in_fresh man -w "$program" >/dev/null || fail "man finds no page for $program"
done

# bash-completion finds the script by the program's name when it is first needed.
out="$(in_fresh bash -c 'source /usr/share/bash-completion/bash_completion &&
  __load_completion qrw_download && complete -p qrw_download')" ||
  fail "bash-completion does not load the completion of qrw_download: $out"

step "apt-get purge"
in_fresh apt-get purge -y -qq "$package" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge failed in the root"; }
left="$(cd "$work/root" && ls -d usr/bin/qrw_* usr/share/man/man1/qrw_* usr/share/doc/$package 2>/dev/null)"
[ -z "$left" ] || fail "purge left: $left"

keep_archives "$work/root"
expect_host_intact
echo "package installed and working in a fresh Debian 12 root ($SECONDS s in all)"
