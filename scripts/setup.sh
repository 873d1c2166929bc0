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
  # "|| [ -n ...]" keeps a last line that has no newline.
  while read -r pkg _ || [ -n "${pkg:-}" ]; do
    pkg=${pkg%$'\r'}
    [ -z "$pkg" ] && continue
    case "$pkg" in \#*) continue ;; esac
    if [ "$target" = arm64 ]; then arm64+=("$pkg:arm64"); else native+=("$pkg"); fi
  done <"$list"
done

# A package counts as present only in the architecture asked for: once arm64
# is added, "libgtest-dev" alone would also match libgtest-dev:arm64.
native_arch=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} want=${1#*:}
  [ "$want" = "$1" ] && want=$native_arch
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed ($want|all)\$"
}

missing=()
for pkg in "${native[@]}" "${arm64[@]}"; do
  installed "$pkg" || missing+=("$pkg")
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
# Through env: sudo would drop DEBIAN_FRONTEND from the environment.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
