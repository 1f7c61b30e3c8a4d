#!/usr/bin/env bash
# Builds the Debian packages of the build tree with CPack, unpacks each with
# dpkg-deb -x into one scratch root (as apt would install them side by side),
# checks what each holds and needs, builds the install-test host against the
# unpacked tree (CMake and pkg-config) and runs the packaged demo, which must
# find the packaged reference server next to it.
set -euo pipefail
build_dir=$1; source_dir=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
(cd "$build_dir" && cpack -B "$work/out" >/dev/null)
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "expected 3 packages, got ${#debs[@]}"; exit 1; }
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

field() { dpkg-deb -f "$work"/out/"$1"_*.deb "$2"; }
expect_depends() {
  local package=$1; shift
  local depends; depends=$(field "$package" Depends)
  for needed in "$@"; do
    grep -q -E "(^|, )$needed( |,|$)" <<<"$depends" \
      || { echo "$package does not depend on $needed: $depends"; exit 1; }
  done
}
expect_depends libtavoquicclientlib1 libngtcp2-9 libngtcp2-crypto-gnutls2 libgnutls30
expect_depends libtavoquicclientlib-dev libtavoquicclientlib1
expect_depends tavoquic-tools libtavoquicclientlib1 libngtcp2-9 libgnutls30

libdir=$(dirname "$(find "$root" -name 'libTavoQuicClientLib.so.1' | head -n 1)")
for f in "$root/usr/include/TavoQuicClient.h" "$root/usr/include/tavoquic.h" \
         "$libdir/libTavoQuicClientLib.so" \
         "$libdir/pkgconfig/TavoQuicClientLib.pc" \
         "$libdir/cmake/TavoQuicClientLib/TavoQuicClientLibConfig.cmake" \
         "$root/usr/bin/tavo_server" "$root/usr/bin/tavo_demo"; do
  [ -e "$f" ] || { echo "missing from the packages: ${f#"$root"}"; exit 1; }
done

cmake -S "$source_dir/host" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake-host/host" "$work/logs-cmake" >/dev/null
test -s "$work/logs-cmake/log.log" || { echo "no log written by the cmake host"; exit 1; }

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
g++ -std=c++20 "$source_dir/host/host.cpp" -o "$work/pc-host" \
  $(pkg-config --cflags --libs TavoQuicClientLib)
LD_LIBRARY_PATH=$libdir "$work/pc-host" "$work/logs-pc" >/dev/null
# The C interface from the -dev package, compiled as C99.
gcc -std=c99 -Wall -Werror "$source_dir/host/host.c" -o "$work/c-host" \
  $(pkg-config --cflags --libs TavoQuicClientLib)
LD_LIBRARY_PATH=$libdir "$work/c-host" "$work/logs-c" >/dev/null

LD_LIBRARY_PATH=$libdir "$root/usr/bin/tavo_demo" --seconds 0.5 --work-dir "$work/demo" \
  >"$work/demo.out" 2>&1 || { tail -n 20 "$work/demo.out"; exit 1; }
grep -q "demo: OK" "$work/demo.out" || { tail -n 20 "$work/demo.out"; exit 1; }
echo "packages: $(cd "$work/out" && echo *.deb) unpacked, host built, demo ran"
