#!/usr/bin/env bash
# 32-bit layout check of the Quillon contract headers, in both library
# editions (compiles tests/common_layout/layout_check.cpp with -m32), and of
# velkdriver's boundary header, whose own asserts pin the 32-bit layout.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CXX:-g++}
for edition in 0 1; do
  "$cxx" -std=c++20 -m32 -fsyntax-only -Wall -Wextra -Werror \
    -DQCOMMON_EDITION_LEGACY=$edition \
    -I"$here/quillon/common" -I"$here/quillon/common/usb" \
    -I"$here/standins/Carbon" -I"$here/standins/CoreFoundation" \
    "$here/tests/common_layout/layout_check.cpp"
  echo "layout32: edition $edition ok"
done
echo '#include "RTFlowCtrl.h"' | "$cxx" -std=c++20 -m32 -fsyntax-only -Wall -Wextra -Werror -x c++ \
  -I"$here/velkdriver/RTFlowCtrl" -
echo "layout32: velkdriver boundary ok"
