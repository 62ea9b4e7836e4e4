#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine: the packages of
# scripts/packages.txt ("build" ones, plus "test" ones with --tests) and the
# local S3 server under tools/s3rver (pinned by its lockfile).
# Run as root it installs with apt-get; otherwise it prints the command to run.
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

missing=()
while read -r kind package command; do
  case "$kind" in build) ;; test) [ "$want_tests" = 1 ] || continue ;; *) continue ;; esac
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
    echo "Missing packages. Run this once, then try again:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [ ! -x tools/s3rver/node_modules/.bin/s3rver ]; then
  (cd tools/s3rver && npm ci --no-audit --no-fund --loglevel=error)
fi
