#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the demo and the tests need.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git
  clang-14 libclang-rt-14-dev  # the fuzz targets: libFuzzer and the sanitizer runtimes
  libfmt-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  python3 python3-dev python3-pytest python3-cryptography  # Ed25519 signing in the Python tests
  libssl-dev openssl libsodium-dev
  libsqlite3-dev libpq-dev postgresql-15
  libboost1.81-dev libboost-system1.81-dev
  libpcre2-dev libtomlplusplus-dev libbz2-dev
  libtss2-dev swtpm swtpm-tools tpm2-tools tpm2-abrmd libtss2-tcti-tabrmd0 dbus-daemon
  valgrind
  curl  # the read API's example in docs/node-mode.md, which the docs' test runs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
