#!/usr/bin/env bash
# Makes sure the build's tools and headers are present, and installs the Debian packages of those
# that are missing. With arguments, the named extra groups as well: browser (the browser test),
# interop (the real clients of tests/interop), bench (the benchmark's peers and tools), fuzz (the
# fuzzers' compiler and runtime), lint (format and static checks), deploy (the balancers,
# namespaces and client of tests/deploy), package (what makes and checks the Debian packages).
# What is present is found by looking for it, not by asking dpkg, so a machine that has everything
# needs neither root nor Debian.
set -euo pipefail

# Each requirement: how to find it, then the Debian package that provides it.
#   cmd:NAME  a program on PATH      hdr:PATH  a header the C++ compiler finds
#   file:GLOB a file that exists     py:MODULE a module Debian's /usr/bin/python3 imports
requirements=(
  "cmd:cmake cmake" "cmd:g++ g++" "cmd:make make" "cmd:pkg-config pkg-config" "cmd:python3 python3"
  "hdr:http_parser.h libhttp-parser-dev" "file:/usr/share/llhttp/llhttp.c node-llhttp"
  "hdr:openssl/sha.h libssl-dev"
  "hdr:gtest/gtest.h libgtest-dev" "hdr:boost/intrusive/list.hpp libboost-dev"
  "hdr:nlohmann/json.hpp nlohmann-json3-dev" "hdr:liburing.h liburing-dev"
)
for group in "$@"; do
  case "$group" in
    browser) requirements+=("cmd:chromium chromium" "cmd:node nodejs" "cmd:npm npm") ;;
    interop) requirements+=("cmd:curl curl" "cmd:wget wget" "py:websockets python3-websockets"
                            "cmd:node nodejs" "cmd:npm npm" "cmd:javac default-jdk-headless") ;;
    bench) requirements+=("cmd:wrk wrk" "cmd:nginx nginx-light" "cmd:h2o h2o" "hdr:boost/beast.hpp libboost-dev"
                          "cmd:gnuplot gnuplot-nox" "cmd:taskset util-linux" "cmd:ps procps" "cmd:ip iproute2"
                          "cmd:perf linux-perf" "cmd:strace strace" "cmd:h2load nghttp2-client"
                          "hdr:httplib.h libcpp-httplib-dev" "hdr:asio.hpp libasio-dev"
                          "hdr:restinio/all.hpp librestinio-dev" "hdr:liburing.h liburing-dev") ;;
    fuzz) requirements+=("cmd:clang++-14 clang-14"
                         "file:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev") ;;
    deploy) requirements+=("cmd:nginx nginx-light" "cmd:haproxy haproxy" "cmd:ip iproute2"
                           "cmd:setpriv util-linux" "py:websockets python3-websockets") ;;
    lint) requirements+=("cmd:clang-format clang-format" "cmd:clang-tidy clang-tidy") ;;
    package) requirements+=("cmd:dpkg-shlibdeps dpkg-dev" "cmd:file file" "cmd:systemd-analyze systemd"
                            "cmd:setpriv util-linux" "cmd:ip iproute2") ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

present() {
  local kind="${1%%:*}" what="${1#*:}"
  case "$kind" in
    cmd) command -v "$what" >/dev/null 2>&1 ;;
    hdr) command -v g++ >/dev/null 2>&1 && echo "#include <$what>" | g++ -std=c++20 -E -x c++ - >/dev/null 2>&1 ;;
    file) compgen -G "$what" >/dev/null ;;
    py) [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import $what" 2>/dev/null ;;
  esac
}

missing=()
for requirement in "${requirements[@]}"; do
  read -r check package <<<"$requirement"
  present "$check" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Packages are de-duplicated in the order they were asked for.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "Missing: ${missing[*]}. On Debian, install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
