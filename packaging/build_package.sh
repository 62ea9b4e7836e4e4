#!/usr/bin/env bash
# Builds the Debian package as Debian builds its own: the programs compiled
# and linked with the flags of dpkg-buildflags, all hardening on
# (packaging/debian_flags.sh), no tests; then cpack -G DEB. When lintian is
# installed, its pedantic report on the package follows, informational tags
# included (the hardening tags of bindnow and fortify are of that level).
#
#   packaging/build_package.sh [folder]     (default: build-deb)
#
# The package lands in the folder: quarrow-partner-tools_<version>-1_<arch>.deb.
# QRW_BUILD_JOBS limits the parallel compiles, as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-deb}"
source packaging/debian_flags.sh
# cpack's Debian generator needs dpkg-shlibdeps and file too.
for tool in dpkg-buildflags dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run scripts/setup.sh --package as root, which installs dpkg-dev and file" >&2
    exit 1
  fi
done
scripts/build.sh "$dir" -DQRW_BUILD_TESTS=OFF -DQRW_SANITIZE=OFF "${debian_flags[@]}"
(cd "$dir" && cpack -G DEB)
if command -v lintian >/dev/null; then
  lintian --display-info --pedantic "$dir"/*.deb || true
fi
