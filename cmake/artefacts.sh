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
#       the tarball and the .deb from a Linux release build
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
        cmake --build "$windows_build" --target sealforge sealfind >/dev/null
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

# Installs the build, stripped, under a prefix of the stage.
install_into() {
    cmake --install "$build_dir" --prefix "$1" --strip >/dev/null
}

# The compilers' notes of their versions, of no use to a running program.
drop_comments() {
    local program
    for program in "$@"; do
        objcopy --remove-section=.comment "$program"
    done
}

# Every file and folder under $1: modes u+rw, go+r, x kept; time the epoch.
normalise() {
    chmod -R u+rwX,go+rX,go-w "$1"
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

case "$mode" in
linux)
    arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
    machine=$(uname -m)

    # The tarball: one top folder laid out as an install prefix.
    top=sealforge-$version-linux-$machine
    install_into "$stage/tar/$top"
    drop_comments "$stage/tar/$top"/bin/*
    normalise "$stage/tar"
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --format=gnu \
        -C "$stage/tar" -cf - "$top" | gzip -9n >"$out_dir/$top.tar.gz"

    # The .deb: binaries in /usr/bin, manual pages gzipped, the licence as
    # the copyright file.
    root=$stage/deb
    install_into "$root/usr"
    drop_comments "$root"/usr/bin/*
    doc=$root/usr/share/doc/sealforge
    gzip -9n "$root"/usr/share/man/man1/*.1
    rm -f "$doc/LICENSE" "$doc/README.md"
    {
        printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
        printf 'Upstream-Name: sealforge\n\nFiles: *\nCopyright: %s\nLicense: Expat\n' \
            "$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")"
        sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /'
    } >"$doc/copyright"
    {
        printf 'sealforge (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * Release %s.\n\n' "$version"
        printf ' -- the sealforge authors <authors@sealforge.example>  %s\n' \
            "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
    } | gzip -9n >"$doc/changelog.gz"
    # A static PIE is an ELF object of the shared kind that needs no library,
    # by design; the check behind this tag takes it for a shared library.
    mkdir -p "$root/usr/share/lintian/overrides"
    for program in sealfind sealforge; do
        echo "sealforge: shared-library-lacks-prerequisites [usr/bin/$program]"
    done >"$root/usr/share/lintian/overrides/sealforge"
    mkdir -p "$root/DEBIAN"
    installed_kib=$(du -sk --apparent-size "$root/usr" | cut -f1)
    sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_kib/" \
        "$source_dir/cmake/deb-control.in" >"$root/DEBIAN/control"
    (cd "$root" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
    normalise "$root"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$out_dir/sealforge_${version}_$arch.deb" >/dev/null
    ;;
windows)
    system_name=${6:?system name}
    top=sealforge-$version-$system_name
    install_into "$stage/zip/$top"
    normalise "$stage/zip"
    # zip -X: no owners or extra time fields; names in order; times in UTC.
    rm -f "$out_dir/$top.zip"
    (cd "$stage/zip" && find "$top" -type f | sort | zip -X -q -9 "$out_dir/$top.zip" -@)
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
