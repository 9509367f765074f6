#!/bin/sh
# Installs the build into a fresh prefix, builds the ABI client and the
# README's example against the installed headers only, and runs the ABI
# client on the installed library.
# Usage: check-abi.sh BUILD_DIR SOURCE_DIR WORK_DIR ROOM_SERVER_URL [EXTRA_CXXFLAGS]
set -eu
build=$1
source=$2
work=$3
url=$4
extra=${5:-}
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zarnurtc.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir zarnurtc)
cflags=$(pkg-config --cflags zarnurtc)

# No link to the library: it is found at run time only.
# shellcheck disable=SC2086
c++ -std=c++11 -Wall -Wextra -Werror $extra $cflags "$source/tests/install/abi/abi_client.cpp" \
    -o "$work/abi_client" -ldl
# shellcheck disable=SC2086
c++ -std=c++11 -Wall -Wextra -Werror $extra "$source/examples/publish_jpeg.cpp" -o "$work/publish_jpeg" \
    $(pkg-config --cflags --libs zarnurtc) -Wl,-rpath,"$libdir"

"$work/abi_client" "$libdir/libzarnurtc.so.1" "$url"
