#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine, from the kinds of
# scripts/packages.txt:
#
#   scripts/setup.sh            "build" packages: enough to build and install
#   scripts/setup.sh --package  also the "package" ones, to build the Debian
#                               package (packaging/build_package.sh)
#   scripts/setup.sh --demo     "build" packages, Node.js and npm, and the local
#                               S3 server under tools/s3rver (pinned by its
#                               lockfile)
#   scripts/setup.sh --tests    all of the above and the "test" packages
#
# Run as root it installs with apt-get; otherwise it prints the command to run.
# It is idempotent: what is installed already is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

want_package=0
want_demo=0
want_tests=0
for arg in "$@"; do
  case "$arg" in
    --package) want_package=1 ;;
    --demo) want_demo=1 ;;
    --tests) want_package=1; want_demo=1; want_tests=1 ;;
    *) echo "usage: scripts/setup.sh [--package | --demo | --tests]" >&2; exit 2 ;;
  esac
done

missing=()
while read -r kind package command; do
  case "$kind" in
    build) ;;
    package) [ "$want_package" = 1 ] || continue ;;
    demo) [ "$want_demo" = 1 ] || continue ;;
    test) [ "$want_tests" = 1 ] || continue ;;
    *) continue ;;
  esac
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" && continue
  [ -n "${command:-}" ] && command -v "$command" >/dev/null 2>&1 && continue
  missing+=("$package")
done < scripts/packages.txt
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run this once as root, then try again:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    echo "(su -c '...' runs it as root; so does sudo, where it is installed.)" >&2
    exit 1
  fi
fi

if [ "$want_demo" = 1 ] && [ ! -x tools/s3rver/node_modules/.bin/s3rver ]; then
  (cd tools/s3rver && npm ci --no-audit --no-fund --loglevel=error)
fi
