#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs an outside program
# against it twice: through find_package(histview) and through pkg-config.
# Usage: install_test.sh <build-dir> <source-dir-of-outside-program>
set -euo pipefail
build=$1 outside=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null

export HISTVIEW_CONFIG=$work/none.toml ODBCINI=$work/none.ini ODBCSYSINI=$work
export LD_LIBRARY_PATH=$work/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

cmake -S "$outside" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/outside"

export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++20 "$outside/main.cpp" $(pkg-config --cflags --libs histview) -o "$work/pc-outside"
"$work/pc-outside"
