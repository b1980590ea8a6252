#!/usr/bin/env bash
# Makes the release artefacts from finished builds, the same bytes from the
# same commit wherever and whenever it runs: every file time is
# SOURCE_DATE_EPOCH (the commit's date unless given), every owner root, and
# every archive lists its members in name order.
#
#   artefacts.sh release SOURCE_DIR BUILD_DIR OUT_DIR VERSION
#       all of them, afresh: linux below, then windows for each Windows
#       build the mingw-w64 cross compilers can make (in BUILD_DIR/windows-*),
#       then sums
#   artefacts.sh linux   SOURCE_DIR BUILD_DIR OUT_DIR VERSION
#       the tarball and the .debs (the tools, the library, its development
#       files, its Python module) from a Linux release build
#   artefacts.sh windows SOURCE_DIR BUILD_DIR OUT_DIR VERSION SYSTEM_NAME
#       the zip from a Windows release build (SYSTEM_NAME win32 or win64)
#   artefacts.sh sums    OUT_DIR
#       SHA256SUMS over every artefact in OUT_DIR
set -euo pipefail

fail() { echo "artefacts.sh: $*" >&2; exit 1; }

mode=${1:?mode}
if [ "$mode" = sums ]; then
    cd "${2:?out dir}"
    rm -f SHA256SUMS
    files=$(LC_ALL=C ls -1 | grep -E '\.(tar\.gz|deb|zip)$') || fail "no artefacts in $PWD"
    sha256sum $files >SHA256SUMS
    cat SHA256SUMS
    exit 0
fi

if [ "$mode" = release ]; then
    self=$(cd "$(dirname "$0")" && pwd)/artefacts.sh
    source_dir=${2:?source dir} build_dir=${3:?build dir} out_dir=${4:?out dir} version=${5:?version}
    rm -rf "$out_dir"
    "$self" linux "$source_dir" "$build_dir" "$out_dir" "$version"
    for windows in x86:win32:i686 x64:win64:x86_64; do
        IFS=: read -r preset system_name triple <<<"$windows"
        if ! command -v "$triple-w64-mingw32-g++-posix" >/dev/null; then
            echo "artefacts.sh: NO $system_name ZIP: $triple-w64-mingw32-g++-posix is not installed" \
                 "(apt-get install g++-mingw-w64-${triple//_/-})" >&2
            continue
        fi
        windows_build=$build_dir/windows-$preset
        cmake -S "$source_dir" -B "$windows_build" --toolchain "$source_dir/cmake/windows-$preset.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        cmake --build "$windows_build" >/dev/null
        "$self" windows "$source_dir" "$windows_build" "$out_dir" "$version" "$system_name"
    done
    exec "$self" sums "$out_dir"
fi

source_dir=$(cd "${2:?source dir}" && pwd)
build_dir=$(cd "${3:?build dir}" && pwd)
out_dir=${4:?out dir}
version=${5:?version}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
        fail "no SOURCE_DATE_EPOCH given and $source_dir is not a git checkout to take the commit's date from"
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C

stage=$build_dir/artefact-stage
rm -rf "$stage"
mkdir -p "$stage"

# Installs a build, stripped, under a prefix of the stage:
#   install_into BUILD PREFIX [--component NAME]
install_into() {
    cmake --install "$1" --prefix "$2" --strip "${@:3}" >/dev/null
}

# The compilers' notes of their versions, of no use to a running program
# (in an archive, taken out of every member).
drop_comments() {
    local program
    for program in "$@"; do
        objcopy --enable-deterministic-archives --remove-section=.comment "$program"
    done
}

# Every file and folder under $1: modes u+rw, go+r, x kept; time the epoch.
normalise() {
    chmod -R u+rwX,go+rX,go-w "$1"
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# The copyright file and the changelog of a package:
#   doc_files ROOT PACKAGE [COMMENT]
# (COMMENT, one line, goes in the copyright file's header.)
doc_files() {
    local doc=$1/usr/share/doc/$2
    mkdir -p "$doc"
    {
        printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
        printf 'Upstream-Name: sealforge\n'
        [ -z "${3:-}" ] || printf 'Comment: %s\n' "$3"
        printf '\nFiles: *\nCopyright: %s\nLicense: Expat\n' \
            "$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")"
        sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /'
    } >"$doc/copyright"
    {
        printf 'sealforge (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * Release %s.\n\n' "$version"
        printf ' -- the sealforge authors <authors@sealforge.example>  %s\n' \
            "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
    } | gzip -9n >"$doc/changelog.gz"
}

# The control file from a template, then the package:
#   make_deb ROOT PACKAGE TEMPLATE [@NAME@=VALUE...]    (\n in VALUE: a new line)
make_deb() {
    local root=$1 package=$2 template=$3 substitution value
    local installed_kib
    installed_kib=$(du -sk --apparent-size "$root/usr" | cut -f1)
    local edits=(-e "s/@PACKAGE@/$package/" -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/"
                 -e "s/@INSTALLED_SIZE@/$installed_kib/")
    for substitution in "${@:4}"; do
        value=${substitution#*=}
        value=${value//|/\\|}
        value=${value//&/\\&}
        edits+=(-e "s|${substitution%%=*}|$value|")
    done
    mkdir -p "$root/DEBIAN"
    sed "${edits[@]}" "$template" >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
    normalise "$root"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out_dir/${package}_${version}_$arch.deb" >/dev/null
}

case "$mode" in
linux)
    arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
    machine=$(uname -m)

    # The tarball: one top folder laid out as an install prefix, the tools
    # and the library.
    top=sealforge-$version-linux-$machine
    install_into "$build_dir" "$stage/tar/$top"
    drop_comments "$stage/tar/$top"/bin/* "$stage/tar/$top"/lib/libmarker_texture.{so.0,a}
    normalise "$stage/tar"
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --format=gnu \
        -C "$stage/tar" -cf - "$top" | gzip -9n >"$out_dir/$top.tar.gz"

    # Package roots go in debian/PACKAGE, an empty debian/control beside
    # them, where dpkg-shlibdeps looks.
    debian=$stage/debian
    mkdir -p "$debian"
    : >"$debian/control"

    # The tools' .deb: binaries in /usr/bin, manual pages gzipped, the
    # licence as the copyright file.
    root=$debian/sealforge
    install_into "$build_dir" "$root/usr" --component tools
    drop_comments "$root"/usr/bin/*
    gzip -9n "$root"/usr/share/man/man1/*.1
    rm -f "$root/usr/share/doc/sealforge/LICENSE" "$root/usr/share/doc/sealforge/README.md"
    [ -f "$root/usr/share/doc/sealforge/THIRD-PARTY-NOTICES" ] || fail "the build installs no THIRD-PARTY-NOTICES"
    gzip -9n "$root/usr/share/doc/sealforge/THIRD-PARTY-NOTICES"
    doc_files "$root" sealforge \
        "The programs also hold the code of others, linked in; its authors and terms are in /usr/share/doc/sealforge/THIRD-PARTY-NOTICES.gz."
    # A static PIE is an ELF object of the shared kind that needs no library,
    # by design; the check behind this tag takes it for a shared library.
    # The static sealfind holds the codec libraries it reads packed files
    # with, built from Debian's own sources, by design too.
    mkdir -p "$root/usr/share/lintian/overrides"
    {
        for program in sealfind sealforge; do
            echo "sealforge: shared-library-lacks-prerequisites [usr/bin/$program]"
        done
        for library in bzip2 zlib; do
            echo "sealforge: embedded-library $library [usr/bin/sealfind]"
        done
    } >"$root/usr/share/lintian/overrides/sealforge"
    make_deb "$root" sealforge "$source_dir/cmake/deb-control.in"

    # The library's .debs come from a build of the library alone for the
    # prefix /usr, where the libraries go in the multiarch folder
    # (lib/x86_64-linux-gnu) as Debian has them, and which the pkg-config
    # file names as it is: pkg-config then knows the system's folders and
    # leaves them out of the flags it gives.
    library_build=$build_dir/deb-library
    cmake -S "$source_dir" -B "$library_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DMARKER_TEXTURE_PKGCONFIG_PREFIX=/usr -DSEALFORGE_BUILD_TOOLS=OFF -DSEALFORGE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$library_build" >/dev/null
    libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$library_build/CMakeCache.txt")
    shared=$library_build/marker_texture/libmarker_texture.so.0
    soname=$(objdump -p "$shared" | sed -n 's/^ *SONAME *//p')
    [ "$soname" = libmarker_texture.so.0 ] || fail "$shared has the SONAME '$soname'"
    # The package is named by the SONAME, as Debian names library packages.
    runtime=libmarker-texture${soname##*.so.}
    development=libmarker-texture-dev

    # The shared library, with the symbols file that tells packages built
    # against it which version they need, from the list kept in the source.
    root=$debian/$runtime
    install_into "$library_build" "$root/usr" --component marker_texture_runtime
    chmod 0644 "$root/usr/$libdir/$soname"  # a shared library is not run
    drop_comments "$root/usr/$libdir/$soname"
    doc_files "$root" "$runtime"
    symbols_list=$source_dir/cmake/marker_texture.symbols
    exported=$(nm -D --defined-only "$root/usr/$libdir/$soname" | awk '{ print $3 }' | sort)
    listed=$(grep -v '^#' "$symbols_list" | awk 'NF { print $1 }' | sort)
    [ "$exported" = "$listed" ] ||
        fail "the library's exports differ from $symbols_list:$(diff <(echo "$listed") <(echo "$exported") | grep '^[<>]')"
    mkdir -p "$root/DEBIAN"
    {
        echo "$soname $runtime #MINVER#"
        echo "* Build-Depends-Package: $development"
        grep -v '^#' "$symbols_list" | awk 'NF { printf " %s@Base %s\n", $1, $2 }'
    } >"$root/DEBIAN/symbols"
    # For tools that read shlibs alone: the version of the newest function.
    newest=$(grep -v '^#' "$symbols_list" | awk 'NF { print $2 }' | sort -V | tail -n 1)
    soname_name=${soname%.so.*}
    echo "$soname_name ${soname##*.so.} $runtime (>= $newest)" >"$root/DEBIAN/shlibs"
    echo 'activate-noawait ldconfig' >"$root/DEBIAN/triggers"
    depends=$(cd "$stage" && dpkg-shlibdeps -O "debian/$runtime/usr/$libdir/$soname" | sed -n 's/^shlibs:Depends=//p')
    [ -n "$depends" ] || fail "dpkg-shlibdeps found no dependency of $soname"
    make_deb "$root" "$runtime" "$source_dir/cmake/deb-control-library.in" "@DEPENDS@=$depends" \
        "@SECTION@=libs" "@PART@=shared library" "@CONTENTS@=the shared library"

    # Everything to build programs with it, for this very version of it.
    root=$debian/$development
    install_into "$library_build" "$root/usr" --component marker_texture_development
    drop_comments "$root/usr/$libdir/libmarker_texture.a"
    gzip -9n "$root"/usr/share/man/man3/*.3
    doc_files "$root" "$development"
    make_deb "$root" "$development" "$source_dir/cmake/deb-control-library.in" "@DEPENDS@=$runtime (= $version)" \
        "@SECTION@=libdevel" "@PART@=development files" \
        "@CONTENTS@=the header, the static library, the CMake package,\\n the pkg-config file and the manual pages"

    # The Python module, where Debian's python3 finds it, compiled on
    # install and cleaned on removal by the scripts Debian's Python
    # packages have; for any architecture, with the library of this one.
    python=python3-marker-texture
    root=$debian/$python
    mkdir -p "$root/usr/lib/python3/dist-packages/marker_texture" "$root/DEBIAN"
    cp "$source_dir/python/marker_texture/__init__.py" "$source_dir/python/marker_texture/py.typed" \
        "$root/usr/lib/python3/dist-packages/marker_texture/"
    install -m 0755 "$source_dir/cmake/deb-python-postinst" "$root/DEBIAN/postinst"
    install -m 0755 "$source_dir/cmake/deb-python-prerm" "$root/DEBIAN/prerm"
    doc_files "$root" "$python"
    arch=all make_deb "$root" "$python" "$source_dir/cmake/deb-control-python.in" \
        "@DEPENDS@=python3:any, $runtime (>= $version)"
    ;;
windows)
    system_name=${6:?system name}
    top=sealforge-$version-$system_name
    install_into "$build_dir" "$stage/zip/$top"
    normalise "$stage/zip"
    # zip -X: no owners or extra time fields; names in order; times in UTC.
    rm -f "$out_dir/$top.zip"
    (cd "$stage/zip" && find "$top" -type f | sort | zip -X -q -9 "$out_dir/$top.zip" -@)
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
