#!/usr/bin/env bash
# Runs every test: set-up, build of both node types and the Debian packages, format check, then
# the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

bash scripts/setup.sh
# Cache hits across clones in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
preset=${TAVROLIN_TEST_PRESET:-dev}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

# The Debian packages from the release preset (only the programs they hold are built), for the
# package tests that install them into a systemd host.
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target packages
export TAVROLIN_PACKAGES_DIR="$root/build/release/packages"

bash scripts/check-format.sh

# Tests run three at a time: most of a host test's time is waiting on its hosts, and every test
# host, port and scratch directory is its own (TAVROLIN_TEST_JOBS=1 runs them one by one).
cd "build/$preset"
ctest --output-on-failure --timeout 600 -j "${TAVROLIN_TEST_JOBS:-3}" "$@"
