#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small
# C program against the installed package twice: with pkg-config and with
# CMake's find_package.
set -euo pipefail
build=$1 scratch=$2 consumer=$3 cc=$4 cmake=$5
rm -rf "$scratch"
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

pcdir=$(dirname "$(find "$prefix" -name vo2.pc | head -n 1)")
libdir=$(dirname "$(find "$prefix" -name 'libvo2.so' | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs vo2)
"$cc" -std=c99 -Wall -Wextra -Werror -o "$scratch/with_pkgconfig" "$consumer/main.c" $flags
LD_LIBRARY_PATH=$libdir "$scratch/with_pkgconfig"

"$cmake" -S "$consumer" -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$scratch/consumer-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/consumer-build/consumer"
echo "installed package works with pkg-config and find_package"
