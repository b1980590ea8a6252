#!/usr/bin/env bash
# Programs built against marker_texture the ways users build them, run, and
# the installed library checked for what it exports and needs:
#
#   run.sh prefix PREFIX VERSION   an installed prefix (cmake --install, or an
#                                  unpacked tarball or package): the header
#                                  alone as C99 and C++, the shared library's
#                                  exports, a C program through pkg-config
#                                  (shared and static), the README's example,
#                                  a C++ program through find_package
#   run.sh subdirectory VERSION    a CMake project that adds this source tree
#                                  with add_subdirectory
#   run.sh windows PREFIX VERSION TRIPLE RUNNER...
#                                  an unpacked Windows zip: the C program
#                                  cross-built with TRIPLE-gcc-posix against
#                                  the static library and the DLL, run with
#                                  RUNNER (a Wine runner and its arguments)
#
# Any failure ends the run with a non-zero status and says what failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
fail() { echo "consumers: FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A program of the consumer project's build: it runs and says ok.
run_ok() {
    local output
    output=$("$@") || fail "$* ended with status $?"
    echo "$output"
}

needed_libraries() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

check_subdirectory() {
    local version=$1 build=$scratch/subdirectory
    cmake -S "$here/add_subdirectory" -B "$build" -DMARKER_TEXTURE_SOURCE_DIR="$source_dir" >"$scratch/log" 2>&1 ||
        { cat "$scratch/log"; fail "add_subdirectory: configure"; }
    cmake --build "$build" -j2 >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "add_subdirectory: build"; }
    built=$(find "$build" -type f \( -name 'sealf*' -o -name '*_tests' \) -perm -u+x)
    [ -z "$built" ] || fail "add_subdirectory built the tools or the tests: $built"
    run_ok "$build/check_library_marker_texture" "$version"
    run_ok "$build/check_library_static" "$version"
    grep -qx libmarker_texture.so.0 <<<"$(needed_libraries "$build/check_library_marker_texture")" ||
        fail "add_subdirectory: marker_texture::marker_texture is not the shared library"
    echo "add_subdirectory: the library alone, both programs ok"
}

check_prefix() {
    local prefix version=$2
    prefix=$(cd "$1" && pwd)
    local shared libdir
    shared=$(find "$prefix" -name libmarker_texture.so.0 -type f)
    [ -n "$shared" ] || fail "no libmarker_texture.so.0 under $prefix"
    libdir=$(dirname "$shared")
    for file in "$prefix/include/marker_texture.h" "$libdir/libmarker_texture.a" "$libdir/libmarker_texture.so" \
                "$libdir/pkgconfig/marker_texture.pc" "$libdir/cmake/marker_texture/marker_texture-config.cmake" \
                "$libdir/cmake/marker_texture/marker_texture-config-version.cmake"; do
        [ -e "$file" ] || fail "$file is not installed"
    done
    [ "$(readlink "$libdir/libmarker_texture.so")" = libmarker_texture.so.0 ] ||
        fail "libmarker_texture.so does not link to libmarker_texture.so.0"

    # The shared library: its SONAME, the C interface alone exported, and
    # nothing needed but the C library.
    grep -q 'Library soname: \[libmarker_texture.so.0\]' <<<"$(readelf -d "$shared")" || fail "SONAME is not libmarker_texture.so.0"
    exported=$(nm -D --defined-only "$shared" | awk '{ print $3 }')
    [ -n "$exported" ] || fail "the shared library exports nothing"
    foreign=$(grep -v '^marker_texture_' <<<"$exported" || true)
    [ -z "$foreign" ] || fail "the shared library exports more than marker_texture_*: $foreign"
    [ "$(needed_libraries "$shared")" = libc.so.6 ] ||
        fail "the shared library needs more than libc.so.6: $(needed_libraries "$shared")"
    echo "libmarker_texture.so.0 exports $(wc -l <<<"$exported") functions, all marker_texture_*, and needs libc.so.6 alone"

    # The header on its own, first and only, as C99 and as C++.
    local strict=(-Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include")
    for language in c:c99 c++:c++98 c++:c++20; do
        IFS=: read -r lang standard <<<"$language"
        for kind in "" -DMARKER_TEXTURE_STATIC; do
            echo '#include <marker_texture.h>' | gcc -x "$lang" -std="$standard" "${strict[@]}" $kind - ||
                fail "the header alone does not compile as $standard $kind"
        done
    done
    echo "the header alone: C99, C++98 and C++20 without a warning"

    # pkg-config, as a C program is built with it: this prefix's file alone.
    export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
    [ "$(pkg-config --modversion marker_texture)" = "$version" ] ||
        fail "pkg-config gives version $(pkg-config --modversion marker_texture), not $version"
    local c99=(gcc -std=c99 -Wall -Wextra -pedantic -Werror)
    # shellcheck disable=SC2046
    "${c99[@]}" "$here/check_library.c" $(pkg-config --cflags --libs marker_texture) -o "$scratch/c-shared"
    grep -qx libmarker_texture.so.0 <<<"$(needed_libraries "$scratch/c-shared")" || fail "pkg-config: not linked to the shared library"
    LD_LIBRARY_PATH=$libdir run_ok "$scratch/c-shared" "$version"
    # shellcheck disable=SC2046
    "${c99[@]}" -static "$here/check_library.c" $(pkg-config --static --cflags --libs marker_texture) -o "$scratch/c-static"
    [ -z "$(needed_libraries "$scratch/c-static")" ] || fail "pkg-config --static: the program needs a shared library"
    run_ok "$scratch/c-static" "$version"

    # The README's example, as printed there, with the output printed there.
    local readme=$source_dir/README.md
    sed -n '/^## Using the library/,/^## [^U]/p' "$readme" | awk '/^```c$/ { on = 1; next } /^```/ { on = 0 } on' \
        >"$scratch/example.c"
    [ -s "$scratch/example.c" ] || fail "no C example in the README's Using the library"
    # shellcheck disable=SC2046
    "${c99[@]}" "$scratch/example.c" $(pkg-config --cflags --libs marker_texture) -o "$scratch/example"
    sed -n '/^## Using the library/,/^## [^U]/p' "$readme" | awk '/^```text$/ { on = 1; next } /^```/ { on = 0 } on' \
        >"$scratch/example.expected"
    LD_LIBRARY_PATH=$libdir "$scratch/example" | diff -u "$scratch/example.expected" - ||
        fail "the README's example prints something else than the README says"
    echo "pkg-config: C programs linked shared and static, and the README's example: ok"

    # find_package, as a C++ program is built with CMake.
    local build=$scratch/find_package
    cmake -S "$here/find_package" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_VERSION="$version" \
        >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "find_package: configure"; }
    cmake --build "$build" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "find_package: build"; }
    grep -qx libmarker_texture.so.0 <<<"$(needed_libraries "$build/check_library_marker_texture")" ||
        fail "find_package: marker_texture::marker_texture is not the shared library"
    ! grep -q marker_texture <<<"$(needed_libraries "$build/check_library_static")" ||
        fail "find_package: marker_texture::static needs the shared library"
    run_ok "$build/check_library_marker_texture" "$version"
    run_ok "$build/check_library_static" "$version"
    ! cmake -S "$here/find_package" -B "$scratch/next-major" -DCMAKE_PREFIX_PATH="$prefix" \
        -DEXPECTED_VERSION="$version" -DREQUESTED_VERSION=$((${version%%.*} + 1)) >"$scratch/log" 2>&1 ||
        fail "find_package accepted $version for the next major version"
    echo "find_package: C++ programs linked shared and static: ok; the next major version is refused"
}

check_windows() {
    local prefix version=$2 triple=$3
    prefix=$(cd "$1" && pwd)
    local runner=("${@:4}") dll
    dll=$(cd "$prefix" && ls libmarker_texture-*.dll) || fail "no DLL in $prefix"
    local c99=("$triple-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror -I"$prefix/include" "$here/check_library.c")
    mkdir -p "$scratch/windows"
    "${c99[@]}" -DMARKER_TEXTURE_STATIC -static "$prefix/lib/libmarker_texture.a" -o "$scratch/windows/static.exe"
    "${c99[@]}" "$prefix/lib/libmarker_texture.dll.a" -o "$scratch/windows/dll.exe"
    imports() { "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
    ! grep -qx "$dll" <<<"$(imports "$scratch/windows/static.exe")" || fail "the static program imports $dll"
    grep -qx "$dll" <<<"$(imports "$scratch/windows/dll.exe")" || fail "the program does not import $dll"
    cp "$prefix/$dll" "$scratch/windows/"
    run_ok "${runner[@]}" "$scratch/windows/static.exe" "$version"
    run_ok "${runner[@]}" "$scratch/windows/dll.exe" "$version"
    echo "$triple: C programs linked with the static library and with $dll: ok"
}

case ${1:-} in
prefix) check_prefix "${2:?prefix}" "${3:?version}" ;;
subdirectory) check_subdirectory "${2:?version}" ;;
windows) check_windows "${2:?prefix}" "${3:?version}" "${4:?triple}" "${@:5}" ;;
*) fail "usage: run.sh prefix PREFIX VERSION | subdirectory VERSION | windows PREFIX VERSION TRIPLE RUNNER..." ;;
esac
