#!/bin/sh
# What scripts/package wrote, as a user receives it: the Debian packages'
# metadata (names, the release's version, dependencies found by
# dpkg-shlibdeps, the shlibs file, the licence), their files installed into
# a folder of the test's own with dpkg -x, the README's examples built with
# pkg-config against that folder and run there, with folders of their own
# for the locks and names; the zip and the wheel by their listings. Every
# shipped binary is stripped, its debug information in a package apart.
#   packages_test.sh PACKAGES_FOLDER
set -u
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
packages="$(cd "$1" && pwd)"
version=$(head -n 1 "$source_root/VERSION")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

field() { dpkg-deb -f "$packages/$1_${version}_$arch.deb" "$2"; }
has() { grep -q -- "$2" "$1" 2>/dev/null || fail "$(basename "$1") lacks '$2'"; }
unstripped() { readelf -S -W "$1" 2>/dev/null | grep -q '\.debug_info' && fail "$(basename "$1") keeps its debug information"; }

# --- The Debian packages' metadata
for package in libvarno1 libvarno-dev varno; do
    deb="$packages/${package}_${version}_$arch.deb"
    [ -f "$deb" ] || { fail "no $(basename "$deb")"; continue; }
    [ "$(field $package Package)" = "$package" ] || fail "$package is named $(field $package Package)"
    [ "$(field $package Version)" = "$version" ] || fail "$package has version $(field $package Version)"
    [ -n "$(field $package Maintainer)" ] || fail "$package has no maintainer"
    dpkg-deb -x "$deb" "$work/root"
    copyright="$work/root/usr/share/doc/$package/copyright"
    has "$copyright" "^License: MIT$"
    has "$copyright" "Copyright (c) 2026 the VARNO developers"
done
case "$(field libvarno1 Depends)" in *"libc6 (>= "*"libstdc++6 (>= "*) ;; *) fail "libvarno1 depends on: $(field libvarno1 Depends)" ;; esac
case "$(field varno Depends)" in *"libc6 (>= "*) ;; *) fail "varno depends on: $(field varno Depends)" ;; esac
[ "$(field libvarno-dev Depends)" = "libvarno1 (= $version)" ] || fail "libvarno-dev depends on: $(field libvarno-dev Depends)"
dpkg-deb --info "$packages/libvarno1_${version}_$arch.deb" shlibs >"$work/shlibs" 2>&1
has "$work/shlibs" "^libvarno 1 libvarno1 (>= $version)$"
for package in libvarno1 varno; do
    [ -f "$packages/$package-dbgsym_${version}_$arch.ddeb" ] || fail "no debug package for $package"
done

# --- The files, stripped, the exports versioned, the tool's documents
root="$work/root"
library="$root/usr/lib/libvarno.so.$version"
unstripped "$library"
unstripped "$root/usr/bin/varno"
readelf --dyn-syms -W "$library" | grep -q ' Lock@@VARNO_1$' || fail "the packaged library's Lock has no version VARNO_1"
[ "$(readlink "$root/usr/lib/libvarno.so.1")" = "libvarno.so.$version" ] || fail "libvarno.so.1 is not the soname's link"
[ -f "$root/usr/include/varno.h" ] && [ -f "$root/usr/lib/cmake/varno/varnoConfig.cmake" ] || fail "libvarno-dev lacks the header or the CMake package"
has "$root/usr/share/man/man1/varno.1" '^\.TH VARNO 1'
has "$root/usr/share/bash-completion/completions/varno" "complete -F"

# --- The README's examples against the installed packages, run with
# folders of their own, never the user's.
run="$work/run"
mkdir -p "$run/home/.config" "$run/runtime/varno"
chmod -R 700 "$run"
export HOME="$run/home" XDG_CONFIG_HOME="$run/home/.config" XDG_RUNTIME_DIR="$run/runtime"
export VARNO_NAMESPACE="$run/runtime/varno" VARNO_CLUSTER=""
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" PKG_CONFIG_LIBDIR=""
if flags=$(pkg-config --cflags --libs varno); then
    # shellcheck disable=SC2086 # the flags are words
    cc -std=c11 -o "$work/readme-c" "$source_root/examples/readme.c" $flags || fail "the C example does not build"
    # shellcheck disable=SC2086
    c++ -std=c++11 -o "$work/readme-cxx" "$source_root/examples/readme.cpp" $flags || fail "the C++ example does not build"
    for example in readme-c readme-cxx; do
        LD_LIBRARY_PATH="$root/usr/lib" "$work/$example" || fail "$example exits $?"
        LD_LIBRARY_PATH="$root/usr/lib" ldd "$work/$example" 2>/dev/null | grep -q "$root/usr/lib/libvarno.so.1" ||
            fail "$example does not load the packaged library"
    done
else
    fail "pkg-config finds no varno in the packages"
fi
said=$("$root/usr/bin/varno" --version)
[ "$said" = "varno $version" ] || fail "the packaged tool says '$said'"

# --- The Windows zip and the wheel
zip="$packages/varno-$version-win32.zip"
python3 -m zipfile -l "$zip" >"$work/zip" 2>&1 || fail "no $(basename "$zip")"
for member in bin/VARNO.dll bin/varno.exe lib/libVARNO.dll.a include/varno.h LICENSE; do
    has "$work/zip" "varno-$version-win32/$member "
done
python3 -m zipfile -e "$zip" "$work/win32" 2>/dev/null
for binary in bin/VARNO.dll bin/varno.exe; do
    i686-w64-mingw32-objdump -h "$work/win32/varno-$version-win32/$binary" | grep -q '\.debug_info' &&
        fail "$binary keeps its debug information"
done
python3 -m zipfile -l "$packages/varno-$version-win32-debug.zip" >"$work/debug" 2>&1
has "$work/debug" "VARNO.dll.debug"
wheel="$packages/varno-$version-py3-none-any.whl"
python3 -m zipfile -l "$wheel" >"$work/wheel" 2>&1 || fail "no $(basename "$wheel")"
has "$work/wheel" "varno/__init__.py "
has "$work/wheel" "varno-$version.dist-info/LICENSE "
python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())' \
    "$wheel" "varno-$version.dist-info/METADATA" >"$work/metadata" 2>&1
has "$work/metadata" "^License: MIT$"

[ "$failures" -eq 0 ] && echo "packages of varno $version: metadata, files, examples built and run, zip and wheel"
exit "$failures"
