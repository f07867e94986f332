#!/bin/sh
# Makes sure what a make target needs is present, by looking for the tools,
# headers and libraries themselves (not at a package database):
#
#   sh tools/ensure-deps.sh run     compiler, cmake, ninja, and Chart.js (libjs-chart.js),
#                                   which the library embeds for its /dashboard page
#   sh tools/ensure-deps.sh test    plus GoogleTest, libedit, pkg-config, and what
#                                   the tests drive: tmux, curl, the browsers (Chromium,
#                                   Firefox ESR), memcached and nutcracker, nutcracker
#   sh tools/ensure-deps.sh tsan    as test
#   sh tools/ensure-deps.sh bench   as run, plus Google Benchmark, python3 and memcached
#                                   (the load benchmarks run beside it), nutcracker (the
#                                   proxied pool)
#   sh tools/ensure-deps.sh fuzz    as run, plus clang and its libFuzzer runtime
#
# Missing pieces are installed with apt-get when running as root. Otherwise
# the exact command is printed; the script fails when a required piece is
# missing and only warns about the ones whose tests skip without them.
set -e
target=${1:-test}

# Each check: a probe (shell code that succeeds when the piece is there),
# the Debian package that provides it, and whether it is required.
missing_required=""
missing_optional=""

have() { command -v "$1" >/dev/null 2>&1; }
cxx() { if have c++; then echo c++; elif have g++; then echo g++; else echo false; fi; }
# True when the C++ compiler finds the header (and, if given, links the library).
header() {
  compiler=$(cxx)
  if [ -n "$2" ]; then
    printf '#include <%s>\nint main(){}\n' "$1" | $compiler -x c++ - -o /dev/null "$2" >/dev/null 2>&1
  else
    printf '#include <%s>\n' "$1" | $compiler -x c++ -E - >/dev/null 2>&1
  fi
}

# True when clang links a libFuzzer target.
fuzzer_runtime() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1
}

firefox() { have firefox-esr || have firefox; }

# True when the UMD build of Chart.js is where cmake/dashboard.cmake looks.
chartjs() { test -f /usr/share/javascript/chart.js/chart.umd.js || test -f /usr/share/javascript/chart.js/chart.min.js; }

check() {  # check KIND PACKAGE PROBE...
  kind=$1 package=$2
  shift 2
  if "$@"; then return 0; fi
  if [ "$kind" = required ]; then
    missing_required="$missing_required $package"
  else
    missing_optional="$missing_optional $package"
  fi
}

check required g++ have g++
check required gcc have cc
check required cmake have cmake
check required ninja-build have ninja
# Every target builds the library, and the library carries Chart.js.
check required libjs-chart.js chartjs
case "$target" in
  run) ;;
  test|tsan)
    check required libgtest-dev header gtest/gtest.h -lgtest
    check required pkg-config have pkg-config
    check required clang-format have clang-format
    check optional libedit-dev header editline/readline.h -ledit
    check optional tmux have tmux
    check optional curl have curl
    check optional chromium have chromium
    check optional firefox-esr firefox
    check optional memcached test -x /usr/bin/memcached
    check optional nutcracker test -x /usr/sbin/nutcracker
    ;;
  bench)
    check required libbenchmark-dev header benchmark/benchmark.h -lbenchmark
    check required python3 have python3
    check required memcached test -x /usr/bin/memcached
    check optional nutcracker test -x /usr/sbin/nutcracker
    ;;
  fuzz)
    check required clang have clang++
    check required libclang-rt-14-dev fuzzer_runtime
    ;;
  *)
    echo "usage: sh tools/ensure-deps.sh run|test|tsan|bench|fuzz" >&2
    exit 2
    ;;
esac

missing="$missing_required$missing_optional"
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = "0" ] && have apt-get; then
  echo "Installing missing packages:$missing"
  apt-get update -qq || true
  if [ -n "$missing_required" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing_required
  fi
  # The optional ones only widen the tests: one that cannot be installed
  # (no network, no such package here) must not stop the build.
  for package in $missing_optional; do
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" ||
      echo "Could not install $package: the tests that need it will be skipped" >&2
  done
  exit 0
fi

if [ -n "$missing_optional" ]; then
  echo "Some tests will be skipped without:$missing_optional" >&2
fi
if [ -n "$missing_required" ]; then
  echo "Missing for 'make $target':$missing_required" >&2
fi
if have apt-get; then
  echo "Install them with: sudo apt-get install -y$missing" >&2
else
  echo "Install the equivalent packages of your system:$missing" >&2
fi
[ -z "$missing_required" ]
