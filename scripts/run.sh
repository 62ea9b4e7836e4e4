#!/usr/bin/env bash
# The main job on a fresh machine: installs what the tools and the
# demonstration need, builds the tools, then shows them at work: qrw_validate
# on the sample bags, and upload, list, download and delete against a local
# S3 server that is started and stopped here.
#
# The options that decide what gets built are given every time, so the result
# does not depend on what an earlier run (or scripts/test.sh) left in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
scripts/build.sh build -DQRW_BUILD_TESTS=OFF -DQRW_SANITIZE=OFF
scripts/demo-validate.sh build
scripts/demo.sh build
