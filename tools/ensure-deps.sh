#!/bin/sh
# Makes sure the Debian packages the build needs are present: installs the
# missing ones when running as root, otherwise names them and stops.
# "ensure-deps.sh fuzz" also asks for clang and its libFuzzer runtime.
set -e
need=""
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pkgs="cmake ninja-build g++ libgtest-dev libbenchmark-dev"
[ "${1:-}" = "fuzz" ] && pkgs="$pkgs clang libclang-rt-14-dev"
for pkg in $pkgs; do
  have_pkg "$pkg" || need="$need $pkg"
done
[ -z "$need" ] && exit 0
if [ "$(id -u)" = "0" ]; then
  echo "Installing missing packages:$need"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
else
  echo "Missing Debian packages:$need" >&2
  echo "Install them with: sudo apt-get install$need" >&2
  exit 1
fi
