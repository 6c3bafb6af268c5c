#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ g++-multilib clang libclang-rt-14-dev pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libpng-dev libtiff-dev libxml2-dev libexpat1-dev libssl-dev libicu-dev
      libplist-dev libplist-utils python3
      libsystemd-dev dbus-daemon
      libcups2-dev libcairo2-dev libjpeg-dev poppler-utils)
# Installed without their recommends: the IPP test printer's would bring
# avahi-daemon along.
bare=(cups-ipp-utils)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
missingBare=()
for p in "${bare[@]}"; do installed "$p" || missingBare+=("$p"); done
if [ ${#missing[@]} -gt 0 ] || [ ${#missingBare[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: ${missing[*]} ${missingBare[*]}"
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#missingBare[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missingBare[@]}"
  fi
fi
