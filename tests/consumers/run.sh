#!/usr/bin/env bash
# Programs built against marker_texture the ways users build them, run, and
# the installed library checked for what it exports and needs:
#
#   run.sh prefix PREFIX VERSION   an installed prefix (cmake --install, an
#                                  unpacked tarball, the installed packages):
#                                  the header alone in every C and C++
#                                  standard, the shared library's exports, a
#                                  C program through pkg-config (shared,
#                                  static, -fshort-enums), the README's and
#                                  the manual's examples, a manual page for
#                                  each function, a C++ program through
#                                  find_package
#   run.sh subdirectory VERSION    a CMake project that adds this source tree
#                                  with add_subdirectory (twice, beside a
#                                  target of the library's name, with strict
#                                  warnings) and installs its own programs
#   run.sh package VERSION DEB...  the library's packages, unpacked with
#                                  dpkg-deb -x: their pkg-config file with
#                                  another library of another prefix, whose
#                                  older copy is in the system's folder
#   run.sh python PREFIX VERSION   the Python module, installed with pip from
#                                  this source tree, over PREFIX's library;
#                                  with PREFIX "installed", the module and the
#                                  library that the packages installed
#   run.sh windows PREFIX VERSION TRIPLE RUNNER...
#                                  an unpacked Windows zip: the C program
#                                  cross-built with TRIPLE-gcc-posix against
#                                  the static library and the DLL (and on
#                                  32-bit Windows with -mrtd), run with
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
    grep -q 'marker_texture::static is there already' "$scratch/log" || fail "add_subdirectory: the second copy was added"
    cmake --build "$build" -j2 >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "add_subdirectory: build"; }
    built=$(find "$build" -type f \( -name 'sealf*' -o -name '*_tests' \) -perm -u+x)
    [ -z "$built" ] || fail "add_subdirectory built the tools or the tests: $built"
    run_ok "$build/check_library_marker_texture" "$version"
    run_ok "$build/check_library_static" "$version"
    grep -qx libmarker_texture.so.0 <<<"$(needed_libraries "$build/check_library_marker_texture")" ||
        fail "add_subdirectory: marker_texture::marker_texture is not the shared library"

    # The parent's install: its own program alone, unless it asks for the library.
    cmake --install "$build" --prefix "$scratch/parent" >/dev/null
    installed=$(cd "$scratch/parent" && find . -type f -o -type l | sort)
    [ "$installed" = ./bin/check_library_static ] || fail "the parent's install installed: $installed"
    cmake -S "$here/add_subdirectory" -B "$build" -DMARKER_TEXTURE_INSTALL=ON >/dev/null 2>&1 &&
        cmake --build "$build" -j2 >/dev/null 2>&1 || fail "add_subdirectory: configure and build with the install asked for"
    cmake --install "$build" --prefix "$scratch/parent-asked" >/dev/null
    for file in include/marker_texture.h lib/libmarker_texture.so.0 lib/pkgconfig/marker_texture.pc; do
        [ -e "$scratch/parent-asked/$file" ] || fail "MARKER_TEXTURE_INSTALL=ON did not install $file"
    done
    echo "add_subdirectory: twice, beside a target named marker_texture, under -Wshadow and -Wuseless-cast:" \
         "the library alone, both programs ok; the parent's install holds the library only when asked"
}

# The header on its own, first and only, in every C and C++ standard, with
# gcc's warnings and all of clang's, for the static library and the shared
# one; also for 32-bit x86 (its layout checks hold there too: nothing but
# the compiler's own headers is needed, so no 32-bit C library).
check_header() {
    local include=$1 compiler standard kind target warnings lang count=0
    for compiler in gcc clang-14; do
        warnings=(-Wall -Wextra -pedantic)
        [ "$compiler" = gcc ] || warnings=(-Weverything)
        for standard in c89 c99 c11 c17 c2x c++98 c++11 c++14 c++17 c++20 c++2b; do
            lang=c
            [ "${standard#c++}" = "$standard" ] || lang=c++
            for target in "" "-m32 -ffreestanding"; do
                for kind in "" -DMARKER_TEXTURE_STATIC; do
                    # shellcheck disable=SC2086
                    echo '#include <marker_texture.h>' |
                        "$compiler" -x "$lang" -std="$standard" "${warnings[@]}" -Werror -fsyntax-only $target $kind \
                            -I"$include" - || fail "the header alone does not compile: $compiler -std=$standard $target $kind"
                    count=$((count + 1))
                done
            done
        done
    done
    echo "the header alone: $count ways (gcc and clang -Weverything, C89 to C2x, C++98 to C++2b, 64- and 32-bit)" \
         "without a warning"
}

# manual_page PREFIX NAME: the page's source, gzipped or not.
manual_page() {
    local page=$1/share/man/man3/$2.3
    if [ -f "$page.gz" ]; then gzip -dc "$page.gz"; else cat "$page"; fi
}

# manual_example N: the Nth .EX block of the EXAMPLES section of the page
# on standard input.
manual_example() {
    awk -v n="$1" '/^\.SH / { examples = ($2 == "EXAMPLES"); next }
                   !examples { next }
                   /^\.EX/ { ++block; inside = 1; next }
                   /^\.EE/ { inside = 0; next }
                   inside && block == n { print }'
}

# Every function the library exports has a manual page (its own, or one
# that is its group's), and every page reads without a warning.
check_manual() {
    local prefix=$1 function text target complaints count=0
    for function in $(grep -v '^#' "$source_dir/cmake/marker_texture.symbols" | awk 'NF { print $1 }'); do
        text=$(manual_page "$prefix" "$function" 2>/dev/null) || fail "no manual page for $function"
        target=$(sed -n 's,^\.so man3/\(.*\)\.3$,\1,p' <<<"$text")
        if [ -n "$target" ]; then
            text=$(manual_page "$prefix" "$target" 2>/dev/null) || fail "$function's page names a missing page $target"
        fi
        grep -q "^\.B.*[ *]$function(" <<<"$text" || fail "$function's manual page does not show it"
        complaints=$(groff -ww -z -t -man <<<"$text" 2>&1)
        [ -z "$complaints" ] || fail "$function's manual page warns: $complaints"
        count=$((count + 1))
    done
    echo "manual: a page for each of the $count functions, none with a warning"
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

    check_header "$prefix/include"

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
    # With enumerations as small as their values allow: the occurrence reads the same.
    # shellcheck disable=SC2046
    "${c99[@]}" -fshort-enums "$here/check_library.c" $(pkg-config --cflags --libs marker_texture) \
        -o "$scratch/c-short-enums"
    LD_LIBRARY_PATH=$libdir run_ok "$scratch/c-short-enums" "$version"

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
    # The manual's complete programs, as printed there, with the output
    # printed there: marker_texture(3)'s on its own, the finder's on a
    # record 100 bytes into its input and a record cut short at 400.
    local page
    { head -c 100 /dev/zero; printf 'QELMLIB_MAGIC\0stdin-id'; head -c 278 /dev/zero; printf 'QELMLIB_MAGIC\0cut'; } \
        >"$scratch/example-input"
    for page in marker_texture marker_texture_finder_init; do
        manual_page "$prefix" "$page" | manual_example 1 | sed 's/\\-/-/g; s/\\e/\\/g; s/\\&//g' \
            >"$scratch/$page.c"
        grep -q 'int main' "$scratch/$page.c" || fail "no program in $page(3)'s examples"
        # shellcheck disable=SC2046
        "${c99[@]}" "$scratch/$page.c" $(pkg-config --cflags --libs marker_texture) -o "$scratch/$page" ||
            fail "$page(3)'s example does not compile"
        manual_page "$prefix" "$page" | manual_example 2 | sed 's/\\-/-/g' >"$scratch/$page.expected"
        LD_LIBRARY_PATH=$libdir "$scratch/$page" <"$scratch/example-input" | diff -u "$scratch/$page.expected" - ||
            fail "$page(3)'s example prints something else than the page says"
    done
    echo "pkg-config: C programs linked shared and static, and the README's and the manual's examples: ok"
    check_manual "$prefix"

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

check_package() {
    local version=$1 root=$scratch/debs pc other=$scratch/other package
    for package in "${@:2}"; do dpkg-deb -x "$package" "$root"; done
    local system_libdir system_include=$root/usr/include
    system_libdir=$(dirname "$(find "$root/usr/lib" -name libmarker_texture.so.0)")
    pc=$system_libdir/pkgconfig/marker_texture.pc
    grep -qx 'prefix=/usr' "$pc" || fail "the package's pkg-config file does not name the prefix /usr: $(cat "$pc")"

    # Another library, libother, installed in its own prefix, whose older
    # copy is in the system's library folder (here the unpacked packages'
    # folder, which the linker searches last as it would the system's).
    mkdir -p "$other/lib/pkgconfig" "$other/include"
    printf 'int other_version(void) { return %s; }\n' 2 >"$scratch/other.c"
    gcc -shared -fPIC "$scratch/other.c" -o "$other/lib/libother.so"
    printf 'int other_version(void) { return %s; }\n' 1 >"$scratch/other-old.c"
    gcc -shared -fPIC "$scratch/other-old.c" -o "$system_libdir/libother.so"
    echo 'int other_version(void);' >"$other/include/other.h"
    printf 'prefix=%s\nName: other\nDescription: another library\nVersion: 2\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lother\n' \
        "$other" >"$other/lib/pkgconfig/other.pc"

    # pkg-config knows /usr's folders as the system's and gives no flag for
    # them, so the other library's own folder comes first.
    export PKG_CONFIG_LIBDIR=$system_libdir/pkgconfig:$other/lib/pkgconfig PKG_CONFIG_PATH=
    [ "$(pkg-config --modversion marker_texture)" = "$version" ] || fail "pkg-config: not version $version"
    local libs cflags
    libs=$(pkg-config --libs marker_texture other | sed 's/ *$//')
    cflags=$(pkg-config --cflags marker_texture other | sed 's/ *$//')
    ! grep -q -- "-[IL]/usr" <<<"$libs $cflags" || fail "pkg-config gives the system's folders: $cflags $libs"
    [ "$libs" = "-L$other/lib -lmarker_texture -lother" ] || [ "$libs" = "-lmarker_texture -L$other/lib -lother" ] ||
        fail "pkg-config --libs marker_texture other gives: $libs"
    cat >"$scratch/both.c" <<'PROGRAM'
#include <marker_texture.h>
#include <other.h>
#include <stdio.h>
int main(void)
{
    printf("%s %d\n", marker_texture_version(), other_version());
    return 0;
}
PROGRAM
    # shellcheck disable=SC2086
    gcc "$scratch/both.c" $cflags -I"$system_include" $libs -L"$system_libdir" -Wl,--trace -o "$scratch/both" \
        >"$scratch/trace" || fail "a program with both libraries did not link"
    grep -qx "$other/lib/libother.so" "$scratch/trace" ||
        fail "libother was not linked from its own prefix: $(grep libother "$scratch/trace")"
    [ "$(LD_LIBRARY_PATH=$other/lib:$system_libdir "$scratch/both")" = "$version 2" ] ||
        fail "the program with both libraries printed: $(LD_LIBRARY_PATH=$other/lib:$system_libdir "$scratch/both")"
    echo "the package's pkg-config file names /usr: with another prefix's library, that one is linked, not the system's"
}

check_python() {
    local prefix=$1 version=$2 python=/usr/bin/python3 tests=$source_dir/python/tests
    [ -x "$python" ] || fail "no $python (apt-get install python3)"
    if [ "$prefix" = installed ]; then
        # The packages' module and library, as any program of the system finds them.
        local module
        module=$(cd "$scratch" && env -u PYTHONPATH -u MARKER_TEXTURE_LIBRARY "$python" -c \
            'import marker_texture; print(marker_texture.__file__)') || fail "the installed module does not import"
        [ "$module" = /usr/lib/python3/dist-packages/marker_texture/__init__.py ] ||
            fail "marker_texture was imported from $module"
        (cd "$scratch" && env -u PYTHONPATH -u MARKER_TEXTURE_LIBRARY MARKER_TEXTURE_EXPECTED_VERSION="$version" \
            "$python" -m unittest discover -s "$tests") || fail "the Python tests failed on the installed module"
        echo "Python: the installed module and library: ok"
        return
    fi
    local library
    library=$(find "$(cd "$prefix" && pwd)" -name libmarker_texture.so.0 -type f)
    [ -n "$library" ] || fail "no libmarker_texture.so.0 under $prefix"
    # pip install ./python, in a copy of the tree's files it reads, so that
    # its build folder is not left in the tree; Debian's setuptools builds it.
    mkdir -p "$scratch/source"
    cp -R "$source_dir/python" "$source_dir/CMakeLists.txt" "$scratch/source/"
    rm -rf "$scratch/source/python/build"
    (cd "$scratch/source" && "$python" -m pip install --quiet --root-user-action=ignore --no-build-isolation --no-index --no-deps \
        --target "$scratch/site" ./python) || fail "pip install ./python failed"
    [ -f "$scratch/site/marker_texture/py.typed" ] || fail "pip did not install py.typed"
    grep -qx "Version: $version" "$scratch/site/marker_texture-$version.dist-info/METADATA" ||
        fail "pip installed another version than $version"
    (cd "$scratch" && PYTHONPATH=$scratch/site MARKER_TEXTURE_LIBRARY=$library MARKER_TEXTURE_EXPECTED_VERSION="$version" \
        "$python" -m unittest discover -s "$tests") || fail "the Python tests failed"
    if "$python" -c 'import mypy' 2>/dev/null; then
        (cd "$scratch" && MYPYPATH=$scratch/site "$python" -m mypy --strict --cache-dir "$scratch/mypy" \
            "$scratch/site/marker_texture" "$tests") || fail "mypy --strict finds faults in the typed module"
    fi
    echo "Python: pip install ./python over $library: ok"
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
    local also=""
    if [ "$triple" = i686-w64-mingw32 ]; then
        # With the callee-pops convention as the default: the header's
        # __cdecl keeps the calls into the DLL, and its calls of the
        # program's reports, right.
        "${c99[@]}" -mrtd "$prefix/lib/libmarker_texture.dll.a" -o "$scratch/windows/dll-mrtd.exe"
        run_ok "${runner[@]}" "$scratch/windows/dll-mrtd.exe" "$version"
        also=", and with -mrtd"
    fi
    echo "$triple: C programs linked with the static library and with $dll$also: ok"
}

case ${1:-} in
prefix) check_prefix "${2:?prefix}" "${3:?version}" ;;
subdirectory) check_subdirectory "${2:?version}" ;;
package) check_package "${2:?version}" "${@:3}" ;;
python) check_python "${2:?prefix}" "${3:?version}" ;;
windows) check_windows "${2:?prefix}" "${3:?version}" "${4:?triple}" "${@:5}" ;;
*) fail "usage: run.sh prefix PREFIX VERSION | subdirectory VERSION | package VERSION DEB... | python PREFIX VERSION |" \
        "windows PREFIX VERSION TRIPLE RUNNER..." ;;
esac
