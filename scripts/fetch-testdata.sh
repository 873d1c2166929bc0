#!/usr/bin/env bash
# Test photographs for the registration tests: a few sample images (and one
# clip) from the Debian package opencv-doc, unpacked into <dest>
# (default: build/testdata). Leaves the rest of the package alone.
#
# usage: scripts/fetch-testdata.sh [dest]
# Always exits 0: when the package cannot be fetched the tests that need the
# photos skip with a message saying so.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:-$top/build/testdata}
pkg=opencv-doc
prefix=./usr/share/doc/opencv-doc/examples/data
files=(graf1.png box_in_scene.png building.jpg baboon.jpg fruits.jpg leuvenA.jpg aero1.jpg home.jpg vtest.avi)

have_all() {
  local f
  for f in "${files[@]}"; do
    [[ -s "$dest/$f" ]] || return 1
  done
}

if have_all; then
  echo "fetch-testdata: test photos already in $dest"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "fetch-testdata: apt-get or dpkg-deb not available; photo tests will skip"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qomod-testdata.XXXXXX") || {
  echo "fetch-testdata: no temporary directory; photo tests will skip"
  exit 0
}
trap 'rm -rf "$work"' EXIT

download() {
  (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1)
}

if ! download; then
  # The package lists may be missing on a fresh machine; refresh them when we
  # are allowed to.
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update >/dev/null 2>&1 || true
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo -n apt-get update >/dev/null 2>&1 || true
  fi
  if ! download; then
    echo "fetch-testdata: could not download $pkg with apt-get; photo tests will skip"
    exit 0
  fi
fi

deb=$(ls "$work"/${pkg}_*.deb 2>/dev/null | head -n 1)
if [[ -z "$deb" ]]; then
  echo "fetch-testdata: $pkg package file not found after download; photo tests will skip"
  exit 0
fi

members=()
for f in "${files[@]}"; do
  members+=("$prefix/$f")
done
mkdir -p "$work/x" "$dest"
if ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" "${members[@]}" 2>/dev/null; then
  echo "fetch-testdata: some files were missing from $pkg; continuing with what was found"
fi
found=0
for f in "${files[@]}"; do
  if [[ -s "$work/x/$prefix/$f" ]]; then
    cp "$work/x/$prefix/$f" "$dest/$f"
    found=$((found + 1))
  fi
done
echo "fetch-testdata: $found of ${#files[@]} files from $pkg in $dest"
exit 0
