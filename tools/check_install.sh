#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds the example program
# against the installed package twice, with pkg-config and with a CMake
# project using find_package(qe), running each build.
#
# Usage: check_install.sh BUILD_DIR SOURCE_DIR [FLAGS]
# FLAGS go to the compiler and the linker of both builds: a sanitizer build's
# library needs its runtime linked into the program.
set -euo pipefail
build=$1 source=$2 flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libqe.so' | head -n1)")
[[ -n "$libdir" ]] || { echo "libqe.so was not installed" >&2; exit 1; }
soname=$(readelf -d "$libdir/libqe.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libqe\.so\.[0-9]+$ ]] || { echo "unexpected SONAME '$soname'" >&2; exit 1; }
[[ -f "$libdir/$soname" && -f "$prefix/include/qe.h" ]] || { echo "incomplete install" >&2; exit 1; }

# The program must load the library by its SONAME, from the prefix.
run() {
  local program=$1
  readelf -d "$program" | grep -q "(NEEDED).*\[$soname\]" || { echo "$program does not need $soname" >&2; exit 1; }
  LD_LIBRARY_PATH="$libdir" "$program" "$work/store-$(basename "$program")" >"$work/out" ||
    { cat "$work/out" >&2; exit 1; }
  grep -q '^qe ABI version' "$work/out" || { echo "$program printed no ABI version" >&2; exit 1; }
}

# 1. pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc $flags -o "$work/with_pkg_config" "$source/examples/example.c" $(pkg-config --cflags --libs qe)
run "$work/with_pkg_config"

# 2. A CMake project.
mkdir "$work/project"
cp "$source/examples/example.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(qe_host C)
find_package(qe 1 REQUIRED CONFIG)
add_executable(with_cmake example.c)
target_link_libraries(with_cmake PRIVATE qe::qe)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/project/build" >/dev/null
run "$work/project/build/with_cmake"
echo "installed package builds and runs with pkg-config and find_package"
