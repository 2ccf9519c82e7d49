#!/bin/sh
# Builds the page's C libraries with emscripten from Debian's own sources: NLopt (the variance
# fits' optimiser) and utf8proc (the tip names' normal form). The header-only libraries, Boost.Math
# and fast_float, are linked into the same include folder, so that the host's C headers stay out
# of the WebAssembly build. Usage: build_dependencies.sh PREFIX (headers in PREFIX/include,
# archives in PREFIX/lib). The sources come through apt-get with a private list of Debian's
# source archive, so the machine's own apt configuration is left alone.
set -eu

prefix=$(mkdir -p "$1" && cd "$1" && pwd)
work="$prefix/work"
apt_state="$work/apt"
if [ -f "$prefix/lib/libnlopt.a" ] && [ -f "$prefix/lib/libutf8proc.a" ] &&
   [ -e "$prefix/include/fast_float" ]; then
  exit 0
fi

mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$work/sources" \
         "$prefix/include" "$prefix/lib"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
echo "deb-src http://deb.debian.org/debian $suite main" > "$apt_state/sources.list"
apt_options="-o Dir::Etc::SourceList=$apt_state/sources.list -o Dir::Etc::SourceParts=/dev/null \
  -o Dir::State::Lists=$apt_state/lists -o Dir::Cache=$apt_state/cache \
  -o APT::Sandbox::User=root"
# shellcheck disable=SC2086
apt-get -qq $apt_options update
cd "$work/sources"
# shellcheck disable=SC2086
apt-get -qq $apt_options source --download-only nlopt utf8proc
for archive in nlopt_*.orig.tar.gz utf8proc_*.orig.tar.gz; do
  tar xzf "$archive"
done

nlopt_source=$(ls -d "$work"/sources/nlopt-*/)
emcmake cmake -S "$nlopt_source" -B "$work/nlopt-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DNLOPT_CXX=OFF -DNLOPT_PYTHON=OFF \
  -DNLOPT_OCTAVE=OFF -DNLOPT_MATLAB=OFF -DNLOPT_GUILE=OFF -DNLOPT_SWIG=OFF -DNLOPT_TESTS=OFF \
  > "$work/nlopt-configure.log"
emmake cmake --build "$work/nlopt-build" -j "$(nproc)" > "$work/nlopt-build.log"
cmake --install "$work/nlopt-build" > /dev/null

utf8proc_source=$(ls -d "$work"/sources/utf8proc-*/)
emcc -O2 -DUTF8PROC_STATIC -c "$utf8proc_source/utf8proc.c" -o "$work/utf8proc.o"
emar rcs "$prefix/lib/libutf8proc.a" "$work/utf8proc.o"
cp "$utf8proc_source/utf8proc.h" "$prefix/include/"

ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/fast_float "$prefix/include/fast_float"
