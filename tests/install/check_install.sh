#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and builds a host against it,
# once with CMake's find_package and once with pkg-config.
set -euo pipefail
build_dir=$1; source_dir=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libTavoQuicClientLib.so' | head -n 1)")

cmake -S "$source_dir/host" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-host/host" "$work/logs-cmake"
test -s "$work/logs-cmake/log.log" || { echo "no log written by the cmake host"; exit 1; }

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
g++ -std=c++20 "$source_dir/host/host.cpp" -o "$work/pc-host" \
  $(pkg-config --cflags --libs TavoQuicClientLib)
LD_LIBRARY_PATH=$libdir "$work/pc-host" "$work/logs-pc"
test -s "$work/logs-pc/log.log" || { echo "no log written by the pkg-config host"; exit 1; }
echo "install: cmake and pkg-config hosts built and ran"
