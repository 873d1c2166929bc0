#!/usr/bin/env bash
# Sets up the machine, builds the release library (no tests) and installs it into a
# scratch prefix, then runs a small C client of the exported interface
# against the installed package: once with the global bypass switch on (the
# fixed answer), once through the real pipeline on a few synthetic frames
# with the shipped configuration.
# QOMOD_BUILD_DIR and QOMOD_JOBS override the build directory and parallelism.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QOMOD_JOBS:-$(nproc 2>/dev/null || echo 2)}
bash "$top/scripts/setup.sh"

build="${QOMOD_BUILD_DIR:-$top/build/demo}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOMOD_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs"

prefix="$build/demo/prefix"
rm -rf "$build/demo"
cmake --install "$build" --prefix "$prefix"

mkdir -p "$build/demo/src"
cp "$top/tests/package/client/client.c" "$build/demo/src/"
cp "$top/tests/package/client/client.cmake" "$build/demo/src/CMakeLists.txt"
cmake -S "$build/demo/src" -B "$build/demo/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$build/demo/build"

client="$build/demo/build/qomod_client"
echo "== bypass switch on"
env vendor.camera.vex.mod.bypass=1 "$client" bypass
echo "== real pipeline, shipped configuration"
env -u QOMOD_DSP_STUB "$client" full "$prefix/share/qomod/ModConfig.xml"
