#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it as a user of
# it would: its control fields (dependencies as dpkg-shlibdeps computed them
# from the programs' shared libraries), its exact list of files, stripped
# programs and readable pages; then installs it with apt-get into a fresh
# Debian 12 root, where only the package's declared dependencies get
# installed, and runs the programs and shows a page there.
#
#   package_test.sh BUILD_DIR SOURCE_DIR CPACK VERSION plain|sanitized hardened|unhardened
#
# A tree built with Debian's hardening flags (packaging/debian_flags.sh, as
# scripts/test.sh and packaging/build_package.sh build) is held to them: each
# program has read-only relocations and immediate binding, and lintian's
# pedantic run (when lintian is installed), which also knows which calls
# _FORTIFY_SOURCE guards, shows no hardening tag. Its informational tags are
# shown too: hardening-no-bindnow and hardening-no-fortify-functions are of
# that level.
#
# The Debian 12 root is made once with debootstrap and kept, with the
# packages apt fetched into it, in $QRW_DEBIAN_ROOT_CACHE (default
# /var/tmp/qrw-debian12-root); every run installs into a fresh copy of it.
# $QRW_DEBIAN_MIRROR (default http://deb.debian.org/debian) names the mirror.
# The install step is skipped, with the reason, where it cannot run: not
# root, no chroot, no debootstrap, or no network to the mirror.
set -uo pipefail
build="$1"
source_dir="$2"
cpack="$3"
version="$4"
flavour="$5"
hardening="${6:-unhardened}"
package=quarrow-partner-tools
programs=(qrw_validate qrw_upload qrw_list qrw_download qrw_delete)
mirror="${QRW_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
cache="${QRW_DEBIAN_ROOT_CACHE:-/var/tmp/qrw-debian12-root}"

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
for tool in dpkg-deb dpkg-shlibdeps readelf gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh --tests installs dpkg-dev)"
done

work="$(mktemp -d /var/tmp/qrw-package-test.XXXXXX)"
# The roots hold nothing mounted; --one-file-system keeps it that way for rm.
trap 'rm -rf --one-file-system "$work"' EXIT

step "cpack -G DEB"
"$cpack" -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$work/out"/*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made ${#debs[@]} packages: ${debs[*]}"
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
if [ "$hardening" = hardened ]; then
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
else
  echo "not checked: the tree was not built with Debian's hardening flags (packaging/debian_flags.sh)"
fi

# The rest installs the package into a fresh Debian 12 root.
[ "$(id -u)" = 0 ] || skip "package checked; installing it into a Debian 12 root needs root"
chroot / true 2>/dev/null || skip "package checked; chroot is not permitted here"
command -v debootstrap >/dev/null || skip "package checked; debootstrap is missing (scripts/setup.sh --tests installs it)"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || skip "package checked; $keyring is missing, so a Debian 12 root cannot be verified"
wget -q -T 15 -t 1 --spider "$mirror/dists/bookworm/Release" ||
  skip "package checked; no network to $mirror for a Debian 12 root"

in_root() {
  timeout 300 chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# One run at a time makes or uses the cached root.
mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock -w 300 9 || fail "the cached root $cache stayed locked"
if [ ! -f "$cache/complete" ]; then
  step "debootstrap a Debian 12 root into $cache"
  rm -rf --one-file-system "$cache"
  mkdir -p "$cache/archives"
  timeout 600 debootstrap --variant=minbase --keyring="$keyring" \
    bookworm "$cache/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; rm -rf --one-file-system "$cache"; fail "debootstrap failed"; }
  touch "$cache/complete"
fi

step "fresh root from $cache"
cp -a "$cache/root" "$work/root" || fail "cannot copy the cached root"
cat >"$work/root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
SOURCES
cp "$cache/archives/"*.deb "$work/root/var/cache/apt/archives/" 2>/dev/null
cp "$deb" "$work/root/tmp/"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update failed in the root"; }
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/before"

step "apt-get install ./${deb##*/} (no recommended packages)"
in_root apt-get install -y -qq --no-install-recommends "/tmp/${deb##*/}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install of the package failed in the root"; }
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/after"
echo "installed with it: $(comm -13 "$work/before" "$work/after" | tr '\n' ' ')"

step "the programs in the root"
for program in "${programs[@]}"; do
  out="$(in_root "$program" --version 2>&1)" || fail "$program --version failed in the root: $out"
  [ "$(head -1 <<<"$out")" = "$program Version $version" ] || fail "$program --version printed: $out"
done
mkdir -p "$work/root/tmp/bags"
cp "$source_dir/examples/miami.letters_1921.tar" "$source_dir/examples/miami.bad_checksum.tar" "$work/root/tmp/bags/"
out="$(in_root sh -c 'cd /tmp/bags && qrw_validate miami.letters_1921.tar')" ||
  fail "qrw_validate of a good bag failed in the root: $out"
grep -q '^\[PASS\] miami.letters_1921.tar' <<<"$out" || fail "qrw_validate printed: $out"
out="$(in_root sh -c 'cd /tmp/bags && qrw_validate miami.bad_checksum.tar')" && fail "a bad bag passed: $out"
grep -q '^\[FAIL\] miami.bad_checksum.tar' <<<"$out" || fail "qrw_validate printed: $out"
out="$(in_root bash -c 'source /usr/share/bash-completion/completions/qrw_list && complete -p qrw_list')" ||
  fail "the completion does not load in the root: $out"

step "man qrw_validate and completion (with man-db and bash-completion added)"
in_root apt-get install -y -qq --no-install-recommends man-db bash-completion >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install man-db bash-completion failed in the root"; }
out="$(in_root env MANWIDTH=80 man -P cat qrw_validate 2>&1)" || fail "man qrw_validate failed: $out"
grep -qE "qrw_validate +- +check +BagIt +bags" <<<"$out" || fail "man qrw_validate showed: $out"
for program in "${programs[@]}"; do
  in_root man -w "$program" >/dev/null || fail "man finds no page for $program"
done

# bash-completion finds the script by the program's name when it is first needed.
out="$(in_root bash -c 'source /usr/share/bash-completion/bash_completion &&
  __load_completion qrw_download && complete -p qrw_download')" ||
  fail "bash-completion does not load the completion of qrw_download: $out"

step "apt-get purge"
in_root apt-get purge -y -qq "$package" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge failed in the root"; }
left="$(cd "$work/root" && ls -d usr/bin/qrw_* usr/share/man/man1/qrw_* usr/share/doc/$package 2>/dev/null)"
[ -z "$left" ] || fail "purge left: $left"

cp -n "$work/root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null
echo "package installed and working in a fresh Debian 12 root ($SECONDS s in all)"
