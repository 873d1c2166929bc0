#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), once.
# Package lists live in .ci/packages/*.txt (native) and *.arm64.txt
# (installed for the arm64 architecture, for the aarch64 cross build).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

native=()
arm64=()
for list in "$top"/.ci/packages/*.txt; do
  case "$list" in
    *.arm64.txt) target=arm64 ;;
    *) target=native ;;
  esac
  while read -r pkg _; do
    [ -z "$pkg" ] && continue
    case "$pkg" in \#*) continue ;; esac
    if [ "$target" = arm64 ]; then arm64+=("$pkg:arm64"); else native+=("$pkg"); fi
  done <"$list"
done

missing=()
for pkg in "${native[@]}" "${arm64[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#native[@]} + ${#arm64[@]} packages present"
  exit 0
fi

if [ ${#arm64[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
