#!/usr/bin/env bash
# Builds the codec and archive libraries that the layer reader links, as
# static libraries, from Debian's source packages:
#   codec-libraries.sh [TRIPLE [DIR]]
# TRIPLE is x86_64-linux-gnu (this machine, the default), i686-w64-mingw32 or
# x86_64-w64-mingw32 (cross-built with mingw-w64). DIR (by default
# build/libraries in the checkout, where the build looks unless
# SEALFORGE_LIBRARIES names another) then holds
#   sources/  the unpacked source packages, shared by every TRIPLE
#   TRIPLE/   include/ and lib/: zlib, bzip2, liblzma, libzstd, liblz4 and a
#             libarchive that reads tar, cpio, zip and 7z and needs nothing
#             else (no XML, crypto, ACL or iconv); on Linux also isa-l's
#             inflater; NOTICES, the copyright file of each source
#             package built in, which every program linking them ships;
#             and `ready`, written last
# The sources come through an apt configuration of its own with deb-src
# lines for the release and its updates (the security archive serves no
# sources here): the system's apt sources and state are left alone. A second run
# with everything in place returns at once. Every run fetches and builds in
# a folder of its own (DIR/*.run.*) and moves the result into place only
# when it is complete, under a lock: a run that was stopped or killed half-way
# leaves nothing a later run would use (its folder, with its log, is
# removed by the next run), and any child it left running writes only
# into that folder. Needs apt-get, dpkg-source, make, cmake, a C compiler
# for TRIPLE, and nasm on Linux (isa-l's assembly).
#
# (The whole script is one block, read before it runs: a run is not
# disturbed by an edit of this file made meanwhile.)
{
set -euo pipefail

die() {
    echo "codec-libraries: $*" >&2
    exit 1
}

[ $# -le 2 ] || die "usage: codec-libraries.sh [TRIPLE [DIR]]"
if [ $# -ge 1 ]; then
    triple=$1
elif [ "$(uname -sm)" = "Linux x86_64" ]; then
    triple=x86_64-linux-gnu
else
    die "the libraries are built on x86-64 Linux alone, not on $(uname -sm)"
fi
case $triple in
x86_64-linux-gnu | i686-w64-mingw32 | x86_64-w64-mingw32) ;;
*) die "unknown target $triple (x86_64-linux-gnu, i686-w64-mingw32 or x86_64-w64-mingw32)" ;;
esac
target_dir=${2:-$(dirname "$0")/../build/libraries}
mkdir -p "$target_dir" || die "cannot create $target_dir"
dir=$(cd "$target_dir" && pwd)

# What a finished build and the fetched sources look like; raise one when
# the layout or the options below change, so that an older build (or
# fetch) is redone rather than trusted.
layout=3
sources_layout=1
# Source packages; isa-l's inflater (libisal) is built for Linux alone.
packages=(zlib bzip2 xz-utils libzstd lz4 libarchive libisal)
suite=bookworm
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

sources=$dir/sources
prefix=$dir/$triple

libraries_of() {  # the archives a finished build of TRIPLE has
    echo libz.a libbz2.a liblzma.a libzstd.a liblz4.a libarchive.a
    [ "$1" = x86_64-linux-gnu ] && echo libisal.a
    return 0
}
complete() {
    local library
    [ -f "$prefix/ready" ] && grep -qx "layout=$layout" "$prefix/ready" || return 1
    for library in $(libraries_of "$triple"); do
        [ -f "$prefix/lib/$library" ] || return 1
    done
    [ -f "$prefix/include/archive.h" ] && [ -f "$prefix/include/zstd.h" ] && [ -f "$prefix/NOTICES" ]
}

complete && exit 0

exec 9>"$dir/$triple.lock"
flock -w 3600 9 || die "another build of $triple in $dir has held its lock for an hour"
complete && exit 0

# --- The source packages, fetched and unpacked once for every target ---
sources_complete() {
    local package
    [ -f "$sources/ready" ] && grep -qx "layout=$sources_layout" "$sources/ready" || return 1
    for package in "${packages[@]}"; do
        [ -d "$sources/$package" ] || return 1
    done
}

fetch_sources() {
    local run package value key
    echo "== fetching the source packages ${packages[*]} from Debian"
    rm -rf "$dir"/sources.run.*
    run=$(mktemp -d "$dir/sources.run.XXXXXX") || die "cannot create a folder in $dir"
    local apt_dir=$run/apt
    mkdir -p "$apt_dir/etc/apt.conf.d" "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
        "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/log" "$run/download"
    : >"$apt_dir/status"
    cat >"$apt_dir/etc/sources.list" <<LIST
deb-src [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite-updates main
LIST
    {
        cat <<CONF
// Written by codec-libraries.sh: nothing of the system's apt configuration
// is read, so its sources, hooks and architectures stay out of this.
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$apt_dir/etc/apt.conf.d";
Dir::Etc::SourceList "$apt_dir/etc/sources.list";
Dir::Etc::SourceParts "$apt_dir/etc/sources.list.d";
Dir::Etc::Preferences "$apt_dir/etc/preferences";
Dir::Etc::PreferencesParts "$apt_dir/etc/preferences.d";
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Log "$apt_dir/log";
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::Retries "3";
CONF
        # How this machine reaches and trusts the archive (a proxy, a mirror
        # that serves a dated copy) is its own business: carry it over.
        for key in Acquire::http::Proxy Acquire::https::Proxy Acquire::Check-Valid-Until Acquire::Check-Date; do
            value=
            eval "$(env -u APT_CONFIG apt-config shell value "$key" 2>/dev/null || true)"
            if [ -n "$value" ]; then printf '%s "%s";\n' "$key" "$value"; fi
        done
    } >"$apt_dir/apt.conf"
    export APT_CONFIG=$apt_dir/apt.conf
    apt-get update -q --error-on=any </dev/null ||
        die "could not fetch Debian's source package lists (see apt's messages above)"
    (cd "$run/download" && apt-get source -q --download-only "${packages[@]}" </dev/null) ||
        die "could not fetch the source packages ${packages[*]}"
    for package in "${packages[@]}"; do
        local dsc=("$run/download/${package}"_*.dsc)
        [ -f "${dsc[0]}" ] || die "apt fetched no $package source package"
        # Unpacked with Debian's patches applied, as Debian builds it.
        dpkg-source -q --no-check -x "${dsc[0]}" "$run/$package" >/dev/null || die "could not unpack ${dsc[0]}"
        echo "$package=$(basename "${dsc[0]}" .dsc | cut -d_ -f2)" >>"$run/versions"
    done
    # What fetched them, and the tarballs dpkg-source copied, go; the
    # unpacked trees take the place of any older ones.
    rm -rf "$run/download" "$apt_dir" "$run"/*.tar.*
    printf 'layout=%s\n' "$sources_layout" >"$run/ready"
    rm -rf "$sources"
    mv "$run" "$sources"
}

# The sources are fetched under an exclusive lock, then read under a shared
# one for as long as this run builds: no fetch replaces them meanwhile.
exec 8>"$dir/sources.lock"
flock -w 3600 8 || die "another fetch of the sources in $dir has held its lock for an hour"
sources_complete || fetch_sources
flock -s 8

# --- The libraries, built for TRIPLE in this run's own folder, moved into place when complete ---
# (Folders of runs that did not finish go, and those of the layout before.)
rm -rf "$dir/$triple".run.* "$dir/$triple.build" "$prefix.new" "$prefix"
run=$(mktemp -d "$dir/$triple.run.XXXXXX") || die "cannot create a folder in $dir"
work=$run/build
new=$run/result
mkdir -p "$work" "$new/include" "$new/lib"

if [ "$triple" = x86_64-linux-gnu ]; then
    cc=gcc ar=ar ranlib=ranlib
else
    cc=$triple-gcc ar=$triple-ar ranlib=$triple-ranlib
fi
command -v "$cc" >/dev/null || die "no C compiler $cc for $triple"
# Optimised, position-independent (the tools are static PIEs), and with no
# build folder's path in any object, so that every build is the same.
cflags="-O2 -DNDEBUG -ffile-prefix-map=$work/= -ffile-prefix-map=$sources/="
[ "$triple" = x86_64-linux-gnu ] && cflags+=" -fPIC"
jobs=$(nproc)
log=$work/log

# copy_tree PACKAGE: a private copy of a source package to build in.
copy_tree() {
    cp -a "$sources/$1" "$work/$1"
    cd "$work/$1"
}

# archive_of NAME OBJECT...: a static library from the objects.
archive_of() {
    local name=$1
    shift
    rm -f "$new/lib/$name"
    "$ar" rcD "$new/lib/$name" "$@" && "$ranlib" -D "$new/lib/$name" 2>/dev/null || "$ranlib" "$new/lib/$name"
}

# compile_all SOURCE...: object files beside the sources, in parallel.
compile_all() {
    printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c "$cc $cflags $extra -c {} -o {}.o" >>"$log" 2>&1
}

build_zlib() {
    copy_tree zlib
    local extra="-D_LARGEFILE64_SOURCE=1"
    [ "$triple" = x86_64-linux-gnu ] && extra+=" -DHAVE_HIDDEN"
    compile_all adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c \
        inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c
    archive_of libz.a ./*.c.o
    cp zlib.h zconf.h "$new/include/"
}

build_bzip2() {
    copy_tree bzip2
    local extra="-D_FILE_OFFSET_BITS=64"
    compile_all blocksort.c huffman.c crctable.c randtable.c compress.c decompress.c bzlib.c
    archive_of libbz2.a ./*.c.o
    cp bzlib.h "$new/include/"
}

build_lz4() {
    copy_tree lz4
    cd lib
    local extra=""
    compile_all lz4.c lz4frame.c lz4hc.c xxhash.c
    archive_of liblz4.a ./*.c.o
    cp lz4.h lz4frame.h lz4hc.h "$new/include/"
}

build_zstd() {
    # The decompressor alone, single-threaded; no legacy formats.
    copy_tree libzstd
    local extra="-DZSTD_LEGACY_SUPPORT=0 -DXXH_NAMESPACE=ZSTD_"
    local files=(lib/common/*.c lib/decompress/*.c)
    compile_all "${files[@]}"
    local objects=(lib/common/*.c.o lib/decompress/*.c.o)
    if [ "$triple" = x86_64-linux-gnu ]; then
        "$cc" $cflags -c lib/decompress/huf_decompress_amd64.S -o lib/decompress/huf_decompress_amd64.S.o >>"$log" 2>&1
        objects+=(lib/decompress/huf_decompress_amd64.S.o)
    fi
    archive_of libzstd.a "${objects[@]}"
    cp lib/zstd.h lib/zstd_errors.h lib/zdict.h "$new/include/"
}

build_xz() {
    copy_tree xz-utils
    mkdir build && cd build
    local host=()
    [ "$triple" = x86_64-linux-gnu ] || host=(--host="$triple")
    CC=$cc AR=$ar RANLIB=$ranlib CFLAGS="$cflags" ../configure "${host[@]}" --prefix="$work/xz-install" \
        --enable-static --disable-shared --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
        --disable-lzma-links --disable-scripts --disable-doc --disable-nls --disable-threads >>"$log" 2>&1
    make -j"$jobs" -C src/liblzma >>"$log" 2>&1
    make -C src/liblzma install >>"$log" 2>&1
    cp "$work/xz-install/lib/liblzma.a" "$new/lib/"
    cp -r "$work/xz-install/include/." "$new/include/"
}

build_isal() {
    # The inflater and the checksums it uses, with their assembly (nasm).
    command -v nasm >/dev/null || die "isa-l needs nasm (apt-get install nasm)"
    copy_tree libisal
    make -f Makefile.unx -j"$jobs" units=igzip lib CFLAGS_="$cflags" >>"$log" 2>&1
    cp bin/isa-l.a "$new/lib/libisal.a"
    mkdir -p "$new/include/isa-l"
    cp include/igzip_lib.h include/crc.h include/types.h "$new/include/isa-l/"
}

build_libarchive() {
    # Reading of tar, cpio, zip and 7z over the libraries above, and nothing
    # else: no XML, crypto, ACL, extended attributes, iconv or programs.
    copy_tree libarchive
    local toolchain=()
    if [ "$triple" != x86_64-linux-gnu ]; then
        # Whether zlib was built for WINAPI calls is found by running a
        # test program, which a cross build cannot do (and which makes
        # CMake 3.25.1 crash where the program links, as for x86-64): the
        # zlib above is built without it, and the answer is given.
        toolchain=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_RC_COMPILER="$triple-windres"
                   -DCMAKE_FIND_ROOT_PATH="$new;/usr/$triple" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
                   -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
                   -DZLIB_WINAPI=OFF -DZLIB_WINAPI_WITH_LIB="$new/lib/libz.a")
    fi
    # (Built in out/: the source tree's own build/ holds its scripts.)
    cmake -S . -B out "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF \
        -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=ON \
        -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON -DENABLE_LZ4=ON \
        -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
        -DENABLE_PCRE2POSIX=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
        -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_WERROR=OFF \
        -DZLIB_LIBRARY="$new/lib/libz.a" -DZLIB_INCLUDE_DIR="$new/include" \
        -DBZIP2_LIBRARY_RELEASE="$new/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$new/include" \
        -DLIBLZMA_LIBRARY="$new/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$new/include" \
        -DZSTD_LIBRARY="$new/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$new/include" \
        -DLZ4_LIBRARY="$new/lib/liblz4.a" -DLZ4_INCLUDE_DIR="$new/include" >>"$log" 2>&1
    cmake --build out -j"$jobs" --target archive_static >>"$log" 2>&1
    # (named libarchive_static.a where the library is built for Windows)
    cp out/libarchive/libarchive.a "$new/lib/libarchive.a" 2>/dev/null ||
        cp out/libarchive/libarchive_static.a "$new/lib/libarchive.a"
    cp libarchive/archive.h libarchive/archive_entry.h "$new/include/"
    # What the configure found: every codec must be there.
    local name
    for name in HAVE_ZLIB_H HAVE_BZLIB_H HAVE_LZMA_H HAVE_ZSTD_H HAVE_LZ4_H HAVE_LIBZSTD HAVE_LIBLZ4; do
        grep -q "^#define $name 1" out/config.h || die "libarchive for $triple was configured without $name (see $log)"
    done
    [ "$triple" = x86_64-linux-gnu ] || without_temporary_files
}

# On Windows, the one part of libarchive's reading side that imports a DLL
# beyond KERNEL32 and msvcrt is its maker of temporary files (ADVAPI32's
# random numbers), which sits in an object reading needs for other things
# and which only writing calls: it is taken out of that object, so that a
# program that reads archives imports system DLLs alone (one that called
# it would fail to link).
without_temporary_files() {
    local object=archive_util.c.obj sections
    mkdir "$work/archive_util" && cd "$work/archive_util"
    "$ar" x "$new/lib/libarchive.a" "$object"
    sections=$("$triple-objdump" -h "$object" | awk '$2 ~ /__archive_mktemp/ { print "--remove-section=" $2 }')
    [ -n "$sections" ] || die "libarchive's $object for $triple has no temporary-file maker to take out"
    # shellcheck disable=SC2086 # one option a word
    "$triple-objcopy" $sections --strip-unneeded "$object"
    ! "$triple-nm" "$object" | grep -q -i 'crypt' || die "libarchive's $object for $triple still needs ADVAPI32"
    "$ar" rD "$new/lib/libarchive.a" "$object"
    "$ranlib" "$new/lib/libarchive.a"
}

# NOTICES: for each source package built in, its name and version, then
# its copyright file (the authors and the terms, which ask that binaries
# carry them).
write_notices() {
    local package version
    for package in "$@"; do
        version=$(sed -n "s/^$package=//p" "$sources/versions")
        [ -n "$version" ] || die "no version of $package in $sources/versions"
        [ -f "$sources/$package/debian/copyright" ] || die "the source package $package has no debian/copyright"
        printf '==== %s %s (Debian source package) ====\n\n' "$package" "$version"
        cat "$sources/$package/debian/copyright"
        printf '\n'
    done >"$new/NOTICES"
}

echo "== building the codec and archive libraries for $triple in $prefix"
start=$SECONDS
steps=(zlib bzip2 lz4 zstd xz libarchive)
[ "$triple" = x86_64-linux-gnu ] && steps+=(isal)
for step in "${steps[@]}"; do
    # Any command that fails in a step ends the run, with the log's end.
    trap 'tail -n 30 "$log" >&2; die "building $step for $triple failed (the whole log: $log)"' ERR
    set -E
    "build_$step"
    set +E
    trap - ERR
    cd "$dir"
done
for library in $(libraries_of "$triple"); do
    [ -f "$new/lib/$library" ] || die "the build for $triple made no $library"
done
cp "$sources/versions" "$new/versions"
built_in=(zlib bzip2 xz-utils libzstd lz4 libarchive)
[ "$triple" = x86_64-linux-gnu ] && built_in+=(libisal)
write_notices "${built_in[@]}"
mv "$new" "$prefix"
printf 'layout=%s\n' "$layout" >"$prefix/ready.new"
mv "$prefix/ready.new" "$prefix/ready"
rm -rf "$run"
echo "== libraries for $triple ready in $((SECONDS - start)) s"
exit 0
}
