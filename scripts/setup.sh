#!/usr/bin/env bash
# Installs the Debian packages Tarvex needs, then configures and builds it.
# Idempotent: safe to run again. Run as root (or with sudo) on Debian 12.
#   scripts/setup.sh            packages + normal build (build/)
#   scripts/setup.sh --sanitize packages + normal build + ASan/UBSan build (build-san/)
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtirpc-dev
  libgdbm-dev libgdbm-compat-dev
  libssl-dev
  libsodium-dev
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  libx11-dev libxext-dev libxss-dev libxtst-dev xvfb
  libc-bin locales
  iproute2
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc)

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$ROOT/$dir" -j "$JOBS"
}

build build
if [[ ${1:-} == --sanitize ]]; then
  build build-san -DTARVEX_SANITIZE=ON
fi
