#!/usr/bin/env bash
# The main job: builds what it needs, generates a sample picture with the
# project's own tool, scans it through the file-backed device module
# picturefeed and says where the scanned PNG is.
#   scripts/run-main.sh [build folder, default build]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
if ! bash "$here/scripts/build.sh" "$dir"; then
  # Something outside the scan path failed to build: build what the main job
  # needs and carry on.
  echo "run-main: the full build failed; building the scan targets only" >&2
  cmake --build "$here/$dir" -j"$(nproc)" --target picturefeed zkscan zkmksample
fi
bin="$here/$dir/standins/ScanningHost"
bundle="$here/$dir/bundles/picturefeed.bundle"
out="$here/out"
mkdir -p "$out"
# A private preference and log root, so the scan leaves the user's own
# settings alone.
export ZK_ROOT="$out/root"
mkdir -p "$ZK_ROOT"
"$bin/zkmksample" -o "$out/sample.bmp" --width 1275 --height 1650 --dpi 150 >/dev/null
"$bin/zkscan" -m "$bundle" --flatbed-file "$out/sample.bmp" --list
"$bin/zkscan" -m "$bundle" --flatbed-file "$out/sample.bmp" --mode colour -o "$out/scan.png"
echo "Scanned picture: $out/scan.png"
