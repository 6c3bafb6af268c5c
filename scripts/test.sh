#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [folder] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
bash "$here/scripts/build.sh" "$dir" "$@"
cd "$here/$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 300
