#!/bin/sh
# Assembles the R package in OUT: the files of r/ with the engine's sources under src/ and the
# bundled example under inst/extdata/. Nothing it writes belongs in the repository.
#   r/assemble.sh OUT
set -eu
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1

rm -rf "$out"
mkdir -p "$out"
(cd "$root/r" && tar cf - --exclude=assemble.sh .) | (cd "$out" && tar xf -)

# The engine, the command line's own folders; the executable's entry point and its terminal
# key-press wait stay out, since R never runs them.
folders="base tree_class phylogeny stats meta zudoz_arav multilevel outputs/format outputs driver"
for folder in $folders; do
  mkdir -p "$out/src/$folder"
  find "$root/$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) \
    -exec cp {} "$out/src/$folder/" \;
done
rm -f "$out/src/driver/main.cpp" "$out/src/driver/key_wait.cpp" "$out/src/driver/key_wait.h"

objects=$(cd "$out/src" && find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|' | LC_ALL=C sort |
  tr '\n' ' ')
# The libraries are the ones the engine's CMake files find, so the two builds keep one list.
libraries=$(cat "$root/CMakeLists.txt" $(for folder in $folders; do
    [ ! -f "$root/$folder/CMakeLists.txt" ] || echo "$root/$folder/CMakeLists.txt"; done) |
  sed -n 's/^ *find_library( *[A-Za-z0-9_]* \{1,\}\([A-Za-z0-9_+.-]*\).*/-l\1/p
          s/^ *find_package( *Threads .*/-pthread/p' | tr '\n' ' ')
sed "s|@OBJECTS@|$objects|; s|@LIBRARIES@|$libraries|" "$out/src/Makevars.in" > "$out/src/Makevars"
rm "$out/src/Makevars.in"

version=$(sed -n 's/^project(Sylvara VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "$0: no version in CMakeLists.txt" >&2; exit 1; }
sed -i "s/^Version: .*/Version: $version/" "$out/DESCRIPTION"

mkdir -p "$out/inst/extdata"
cp "$root/examples/tree.txt" "$root/examples/data.txt" "$out/inst/extdata/"
