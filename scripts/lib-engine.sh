#!/usr/bin/env bash
# Builds the WebRTC engine (Debian's libtgowt source) as position-independent
# code, once per machine, into a cache keyed by the package version.
set -euo pipefail

ENGINE_CACHE=${ZARNU_ENGINE_CACHE:-/var/cache/zarnurtc}
ENGINE_PATCHES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/engine-patches

need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "setup: this step installs packages and needs root (run with sudo)" >&2
    exit 1
  fi
}

add_deb_src() {
  # Derive deb-src entries from the machine's own apt sources.
  local out=/etc/apt/sources.list.d/zarnurtc-src.sources
  [ -f "$out" ] && return 0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$out"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      > /etc/apt/sources.list.d/zarnurtc-src.list
    touch "$out"
  fi
  apt-get update -qq
}

engine_version() {
  apt-cache showsrc libtgowt 2>/dev/null | awk '/^Version:/{print $2; exit}'
}

build_engine() {
  local ver prefix src jobs
  ver=$(engine_version)
  if [ -z "$ver" ]; then
    need_root; add_deb_src; ver=$(engine_version)
  fi
  [ -n "$ver" ] || { echo "setup: libtgowt source package not found" >&2; exit 1; }
  # The key carries the recipe: a change of flags or patches must not reuse
  # an old build.
  prefix="$ENGINE_CACHE/tgowt-$ver-pic-release-p1"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"; return 0
  fi
  need_root; add_deb_src
  echo "setup: building the WebRTC engine $ver (one time, several minutes)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq libtgowt >&2
  src="$ENGINE_CACHE/src-$ver"
  rm -rf "$src"; mkdir -p "$src"
  (cd "$src" && apt-get source -qq libtgowt >&2)
  local dir
  dir=$(find "$src" -maxdepth 1 -mindepth 1 -type d | head -n1)
  # Our patches (scripts/engine-patches, each explained in its hunks): two
  # engine behaviours a pass-through H.264 stream must switch off through
  # field trials of our own; without those trials the engine is unchanged.
  local p
  for p in "$ENGINE_PATCHES"/*.patch; do
    patch -p1 -d "$dir" < "$p" >&2
  done
  jobs=$(nproc)
  cmake -S "$dir" -B "$src/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DTG_OWT_USE_PROTOBUF=ON -DTG_OWT_USE_X11=OFF -DTG_OWT_USE_PIPEWIRE=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >&2
  cmake --build "$src/build" -j "$jobs" >&2
  cmake --install "$src/build" >&2
  touch "$prefix/.dcheck-off" "$prefix/.patched" "$prefix/.complete"
  rm -rf "$src"
  echo "$prefix"
}
