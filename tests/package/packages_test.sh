#!/bin/sh
# What scripts/package wrote, as a user receives it: the Debian packages'
# metadata (names, the release's version, dependencies found by
# dpkg-shlibdeps, the shlibs and symbols files, the ldconfig trigger, the
# licence and changelog, sizes and checksums), lintian's verdict, their
# files installed into a folder of the test's own with dpkg -x, the
# README's examples built with pkg-config against that folder and run
# there, with folders of their own for the locks and names; the zip and the
# wheel by their listings. Every shipped binary is stripped and hardened,
# its debug information in a package apart.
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

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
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

# Every package, .deb and .ddeb, as dpkg and debsums see it: md5sums that
# list every file by its path in the package and match it, an
# Installed-Size that is the files' size, a changelog of this release and a
# copyright file (a debug package's through a link to its package's folder,
# on which it depends at the same version).
for deb in "$packages"/*.deb "$packages"/*.ddeb; do
    name=$(basename "$deb")
    package=$(dpkg-deb -f "$deb" Package)
    unpacked="$work/each/$package"
    mkdir -p "$unpacked"
    dpkg-deb -x "$deb" "$unpacked/root" && dpkg-deb -e "$deb" "$unpacked/control" || { fail "$name does not unpack"; continue; }
    (cd "$unpacked/root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$unpacked/files"
    sed 's/^[0-9a-f]*  //' "$unpacked/control/md5sums" 2>/dev/null | LC_ALL=C sort >"$unpacked/listed"
    cmp -s "$unpacked/files" "$unpacked/listed" || fail "$name: md5sums lists $(tr '\n' ' ' <"$unpacked/listed"), the package holds $(tr '\n' ' ' <"$unpacked/files")"
    (cd "$unpacked/root" && md5sum -c --quiet "$unpacked/control/md5sums" >/dev/null 2>&1) || fail "$name: md5sums does not match its files"
    bytes=$(cd "$unpacked/root" && find . -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
    entries=$(cd "$unpacked/root" && find . | wc -l)
    said=$(dpkg-deb -f "$deb" Installed-Size)
    kib=$(( (bytes + 1023) / 1024 ))
    [ "$said" -ge "$kib" ] && [ "$said" -le $((kib + entries)) ] ||
        fail "$name: Installed-Size is $said KiB for $kib KiB of files in $entries entries"
    doc="$unpacked/root/usr/share/doc/$package"
    case "$package" in
    *-dbgsym)
        base=${package%-dbgsym}
        [ "$(readlink "$doc")" = "$base" ] || fail "$name: its documents are not a link to $base's"
        [ "$(dpkg-deb -f "$deb" Depends)" = "$base (= $version)" ] || fail "$name depends on $(dpkg-deb -f "$deb" Depends)"
        ;;
    *)
        [ -f "$doc/copyright" ] || fail "$name has no copyright file"
        if gzip -t "$doc/changelog.gz" 2>/dev/null; then
            zcat "$doc/changelog.gz" >"$unpacked/changelog"
            [ "$(dpkg-parsechangelog -l "$unpacked/changelog" -S Version 2>/dev/null)" = "$version" ] ||
                fail "$name: changelog.gz is not a changelog whose latest entry is $version"
        else
            fail "$name has no changelog.gz"
        fi
        ;;
    esac
done

# Lintian, pedantic: no error and no warning on any package.
if command -v lintian >/dev/null; then
    lintian --pedantic --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb >"$work/lintian" 2>&1
    said=$?
    grep -E '^[EWP]: ' "$work/lintian" >&2
    [ "$said" -eq 0 ] || fail "lintian exits $said: errors or warnings (above), or it could not look: $(grep -vE '^[EWIPNX]: |^running with root' "$work/lintian" | head -n 3)"
else
    fail "no lintian (scripts/setup installs it)"
fi

# The runtime package: ldconfig by the trigger, not by maintainer scripts;
# a symbols file that is the library's exports exactly.
control="$work/each/libvarno1/control"
[ "$(cat "$control/triggers" 2>/dev/null)" = "activate-noawait ldconfig" ] || fail "libvarno1 has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ -e "$control/$script" ] && fail "libvarno1 has a $script script"
done
mkdir -p "$work/gensymbols/debian"
: >"$work/gensymbols/debian/control"
library_file=$(find "$work/each/libvarno1/root" -name "libvarno.so.$version")
(cd "$work/gensymbols" && dpkg-gensymbols -v"$version" -plibvarno1 -P"$work/each/libvarno1/root" -e"$library_file" \
    -I"$control/symbols" -O"$work/gensymbols/symbols" -c4 >"$work/gensymbols/diff" 2>&1) ||
    fail "libvarno1's symbols file is not the library's exports: $(cat "$work/gensymbols/diff")"

# --- The files, stripped, the exports versioned, the tool's documents
root="$work/root"
libdir="$root/usr/lib/$multiarch"
library="$libdir/libvarno.so.$version"
unstripped "$library"
unstripped "$root/usr/bin/varno"
# Hardened: relocations bound at load, the fortified functions called.
for binary in "$library" "$root/usr/bin/varno"; do
    readelf -d "$binary" | grep -q 'FLAGS.*NOW' || fail "$(basename "$binary") is not linked with -z now"
    readelf --dyn-syms -W "$binary" | grep -q '__[a-z]*_chk' || fail "$(basename "$binary") calls no fortified function"
done
readelf --dyn-syms -W "$library" | grep -q ' Lock@@VARNO_1$' || fail "the packaged library's Lock has no version VARNO_1"
[ "$(readlink "$libdir/libvarno.so.1")" = "libvarno.so.$version" ] || fail "libvarno.so.1 is not the soname's link"
[ -f "$root/usr/include/varno.h" ] && [ -f "$root/usr/include/varno.hpp" ] && [ -f "$libdir/cmake/varno/varnoConfig.cmake" ] || fail "libvarno-dev lacks a header or the CMake package"
zcat "$root/usr/share/man/man1/varno.1.gz" >"$work/varno.1" 2>/dev/null || fail "no compressed man page varno.1.gz"
has "$work/varno.1" '^\.TH VARNO 1'
zcat "$root/usr/share/man/man3/varno.3.gz" >"$work/varno.3" 2>/dev/null || fail "libvarno-dev has no compressed man page varno.3.gz"
has "$work/varno.3" '^\.TH VARNO 3'
has "$root/usr/share/bash-completion/completions/varno" "complete -F"

# --- The README's examples against the installed packages, run with
# folders of their own, never the user's.
run="$work/run"
mkdir -p "$run/home/.config" "$run/runtime/varno"
chmod -R 700 "$run"
export HOME="$run/home" XDG_CONFIG_HOME="$run/home/.config" XDG_RUNTIME_DIR="$run/runtime"
export VARNO_NAMESPACE="$run/runtime/varno" VARNO_CLUSTER=""
# The file names the system's folders, which pkg-config leaves out; moved
# to the folder the packages are unpacked in, it names that one.
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR=""
said=$(pkg-config --cflags --libs varno 2>&1 | sed "s/ *$//")
[ "$said" = "-lvarno" ] || fail "pkg-config's flags for the installed package are '$said', not '-lvarno'"
if flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs varno); then
    # shellcheck disable=SC2086 # the flags are words
    cc -std=c11 -o "$work/readme-c" "$source_root/examples/readme.c" $flags || fail "the C example does not build"
    # shellcheck disable=SC2086
    c++ -std=c++11 -o "$work/readme-cxx" "$source_root/examples/readme.cpp" $flags || fail "the C++ example does not build"
    for example in readme-c readme-cxx; do
        LD_LIBRARY_PATH="$libdir" "$work/$example" || fail "$example exits $?"
        LD_LIBRARY_PATH="$libdir" ldd "$work/$example" 2>/dev/null | grep -q "$libdir/libvarno.so.1" ||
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
for member in bin/VARNO.dll bin/varno.exe lib/libVARNO.dll.a include/varno.h include/varno.hpp LICENSE; do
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
has "$work/metadata" "^Classifier: License :: OSI Approved :: MIT License$"

[ "$failures" -eq 0 ] && echo "packages of varno $version: metadata, files, examples built and run, zip and wheel"
exit "$failures"
