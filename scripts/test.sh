#!/usr/bin/env bash
# Installs what the tests need, builds the tools and every test, and runs
# them all. The test option is forced on, so an earlier build without tests
# (scripts/run.sh) cannot leave it off, and ctest fails when it finds no test.
# The tree is built with Debian's hardening flags, as the package is
# (packaging/build_package.sh), so the tests run what the package holds.
# QRW_BUILD_JOBS limits the parallel compiles and the tests run at once
# (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
source packaging/debian_flags.sh
scripts/build.sh build -DQRW_BUILD_TESTS=ON -DQRW_SANITIZE=OFF "${debian_flags[@]}"
cd build && ctest --output-on-failure --no-tests=error -j"${QRW_BUILD_JOBS:-$(nproc)}"
