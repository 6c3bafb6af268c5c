#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds per target, default 20]
# (ZK_FUZZ_BUILD names another build folder than build-fuzz.)
# Only the fuzz targets and what they need are built. A target that fails to
# build does not keep the others from being built and run; the script still
# fails at the end, naming it.
# Seeds: the text corpus in fuzz/corpus/<name>/ when that folder exists, and,
# for a target fuzz_<prefix>_<rest>, what the program fuzz_seeds_<prefix>
# writes into a fresh folder named <prefix>_<rest> when that program is built
# (binary seeds are written at fuzz time, not kept in the repository).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
build="${ZK_FUZZ_BUILD:-$here/build-fuzz}"
bash "$here/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DZK_FUZZ=ON -DZK_BUILD_TESTS=OFF \
  -DZK_BUILD_BENCH=OFF >/dev/null
all_targets=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
mapfile -t targets < <(grep -v -e '^fuzz_seeds_' -e '^$' <<<"$all_targets" || true)
mapfile -t seeders < <(grep '^fuzz_seeds_' <<<"$all_targets" || true)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 1; fi
built=()
missing=()
for t in "${targets[@]}" "${seeders[@]}"; do
  if cmake --build "$build" -j"$(nproc)" --target "$t"; then built+=("$t"); else missing+=("$t"); fi
done
ran=0
for t in "${built[@]}"; do
  case "$t" in fuzz_seeds_*) continue ;; esac
  f="$build/fuzzers/$t"
  name=${t#fuzz_}
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds=()
  [ -d "$here/fuzz/corpus/$name" ] && seeds+=("$here/fuzz/corpus/$name")
  seeder="$build/fuzzers/fuzz_seeds_${name%%_*}"
  if [ -x "$seeder" ]; then
    "$seeder" "$work/seeds/$name" >"$work/log" 2>&1 || { cat "$work/log"; echo "seeds of $name failed"; exit 1; }
    if [ -z "$(ls -A "$work/seeds/$name")" ]; then echo "seeds of $name: none written"; exit 1; fi
    seeds+=("$work/seeds/$name")
  fi
  nseeds=0
  [ ${#seeds[@]} -gt 0 ] && nseeds=$(find "${seeds[@]}" -type f | wc -l)
  echo "fuzzing $name for ${secs}s from $nseeds seeds"
  ZK_ROOT="$work" "$f" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 "$work/corpus" "${seeds[@]}" \
    >"$work/log" 2>&1 || { tail -50 "$work/log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work"
  ran=$((ran+1))
done
echo "fuzz targets run: $ran"
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz targets that did not build: ${missing[*]}"
  exit 1
fi
