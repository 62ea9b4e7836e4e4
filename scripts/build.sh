#!/usr/bin/env bash
# Configures and builds into the folder given (default: build). Extra
# arguments go to cmake's configure step.
# QRW_BUILD_JOBS limits the parallel compiles (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"${QRW_BUILD_JOBS:-$(nproc)}"
