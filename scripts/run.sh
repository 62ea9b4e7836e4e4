#!/usr/bin/env bash
# The main job on a fresh machine: installs what the tools need, builds them,
# then shows them at work: qrw_validate on the sample bags, and upload, list,
# download and delete against a local S3 server that is started and stopped
# here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DQRW_BUILD_TESTS=OFF
[ -x scripts/demo-validate.sh ] && scripts/demo-validate.sh build
[ -x scripts/demo.sh ] && scripts/demo.sh build
exit 0
