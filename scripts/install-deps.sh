#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those missing. With arguments, installs
# the named extra groups as well: browser (the end-to-end browser test), bench (the benchmark's
# peers and tools), fuzz (the fuzzers' compiler and runtime).
set -euo pipefail

packages=(cmake g++ make pkg-config libasio-dev libhttp-parser-dev libssl-dev libgtest-dev python3)
for group in "$@"; do
  case "$group" in
    browser) packages+=(chromium); command -v node >/dev/null || packages+=(nodejs); command -v npm >/dev/null || packages+=(npm) ;;
    bench) packages+=(wrk nginx-light h2o libboost-dev gnuplot-nox util-linux procps iproute2 linux-perf) ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
