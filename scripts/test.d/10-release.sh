#!/usr/bin/env bash
# Release build and the whole suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
qomod_configure_build build/release -DCMAKE_BUILD_TYPE=Release
bash "$top/scripts/fetch-testdata.sh" "$top/build/release/testdata" || true
qomod_ctest build/release
