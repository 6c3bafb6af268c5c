#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
bash "$here/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DZK_FUZZ=ON -DZK_BUILD_TESTS=OFF \
  -DZK_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-fuzz" -j"$(nproc)"
shopt -s nullglob
ran=0
for f in "$here"/build-fuzz/fuzzers/fuzz_*; do
  name=$(basename "$f"); name=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  ZK_ROOT="$work" "$f" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 "$work" "${seeds[@]}" \
    >"$work/log" 2>&1 || { tail -50 "$work/log"; echo "fuzz target $name failed"; exit 1; }
  ran=$((ran+1))
done
echo "fuzz targets run: $ran"
