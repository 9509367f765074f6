#!/bin/sh
# Installs the build into a fresh prefix and builds a consumer program there
# once with pkg-config and once with CMake's find_package.
# Usage: check-install.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1
source=$2
work=$3
prefix=$work/prefix
consumer=$source/tests/install/consumer

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zarnurtc.pc)")
export PKG_CONFIG_PATH
pkg-config --exists zarnurtc
libdir=$(pkg-config --variable=libdir zarnurtc)
# Strict C++11: the public headers must not need more.
c++ -std=c++11 -Wall -Wextra -Werror -pedantic "$consumer/consumer.cpp" -o "$work/pc-consumer" \
    $(pkg-config --cflags --libs zarnurtc) -Wl,-rpath,"$libdir"
"$work/pc-consumer"

generator=
if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
# shellcheck disable=SC2086
cmake -S "$consumer" -B "$work/cmake-build" $generator -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/cmake-configure.log"
cmake --build "$work/cmake-build" >"$work/cmake-build.log"
"$work/cmake-build/consumer"
