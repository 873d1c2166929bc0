#!/usr/bin/env bash
# Release build and the whole suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh.inc"
qomod_configure_build build/release -DCMAKE_BUILD_TYPE=Release
qomod_ctest build/release
