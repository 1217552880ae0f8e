#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs small
# programs against the installed package: a C program with pkg-config and
# with CMake's find_package, each against the shared and the static library
# (the static ones must run without the shared library); a C++ project that
# asks for C++14 and gets the C++17 the C++ layer needs from the CMake
# target; and a plain -std=c++14 compile, which must stop with the header's
# own message.
set -euo pipefail
build=$1 scratch=$2 consumers=$3 cc=$4 cxx=$5 cmake=$6
rm -rf "$scratch"
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

pcdir=$(dirname "$(find "$prefix" -name vo2.pc | head -n 1)")
libdir=$(dirname "$(find "$prefix" -name 'libvo2.so' | head -n 1)")
for f in "$libdir/libvo2.a" "$prefix/share/vo2/vo2.magic" "$prefix/share/man/man1/vorp2recover.1"; do
  [ -f "$f" ] || { echo "$f is not installed"; exit 1; }
done
pc() { PKG_CONFIG_PATH=$pcdir pkg-config "$@" vo2; }

# Runs a program that must not need libvo2.so: without the library folder on
# the search path, and without the library among its needs.
run_static() {
  "$1"
  if command -v readelf >/dev/null && readelf -d "$1" | grep -q 'NEEDED.*libvo2'; then
    echo "$1 needs libvo2.so"
    exit 1
  fi
}

"$cc" -std=c99 -Wall -Wextra -Werror -o "$scratch/with_pkgconfig" "$consumers/consumer/main.c" \
  $(pc --cflags --libs)
LD_LIBRARY_PATH=$libdir "$scratch/with_pkgconfig"
# Static: the archive by name, then what pkg-config says a static link needs.
"$cc" -std=c99 -Wall -Wextra -Werror -o "$scratch/with_pkgconfig_static" \
  "$consumers/consumer/main.c" $(pc --cflags) "$libdir/libvo2.a" $(pc --static --libs-only-other) \
  $(pc --static --libs-only-l | sed 's/-lvo2//')
run_static "$scratch/with_pkgconfig_static"

"$cmake" -S "$consumers/consumer" -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
"$cmake" --build "$scratch/consumer-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/consumer-build/consumer"
run_static "$scratch/consumer-build/consumer_static"

"$cmake" -S "$consumers/consumer_cxx14" -B "$scratch/cxx14-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$scratch/cxx14-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cxx14-build/consumer_cxx"

if "$cxx" -std=c++14 $(pc --cflags) -fsyntax-only "$consumers/consumer_cxx14/main.cpp" \
    2> "$scratch/cxx14.err"; then
  echo "vo2.hpp compiled as C++14"
  exit 1
fi
grep -q 'vo2.hpp needs C++17' "$scratch/cxx14.err" || { cat "$scratch/cxx14.err"; exit 1; }
echo "installed package works with pkg-config and find_package, shared and static"
