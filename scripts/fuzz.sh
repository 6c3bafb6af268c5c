#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds per target, default 20]
# Only the fuzz targets and what they need are built. A target that fails to
# build does not keep the others from being built and run; the script still
# fails at the end, naming it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
build="$here/build-fuzz"
bash "$here/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DZK_FUZZ=ON -DZK_BUILD_TESTS=OFF \
  -DZK_BUILD_BENCH=OFF >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 1; fi
built=()
missing=()
for t in "${targets[@]}"; do
  if cmake --build "$build" -j"$(nproc)" --target "$t"; then built+=("$t"); else missing+=("$t"); fi
done
ran=0
for t in "${built[@]}"; do
  f="$build/fuzzers/$t"
  name=${t#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  ZK_ROOT="$work" "$f" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 "$work" "${seeds[@]}" \
    >"$work/log" 2>&1 || { tail -50 "$work/log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work"
  ran=$((ran+1))
done
echo "fuzz targets run: $ran"
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz targets that did not build: ${missing[*]}"
  exit 1
fi
