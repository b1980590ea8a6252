#!/usr/bin/env bash
# sealfind.exe -z under Wine over streams and archives that the real tools
# make on the Linux side: each occurrence where sealfind.exe finds it in
# what the tools themselves unpack, named by its layers; a damaged input
# said in its place, and the next one still searched.
#
#   windows_unpack.sh SEALFIND_EXE SEALFORGE_EXE RUNNER [RUNNER_ARGUMENT...]
#
# RUNNER runs a Windows program (cmake/wine-run.sh PREFIX, or
# cmake/wine32-run.sh DIR). A row whose tool is missing is skipped (exit 77
# when all are), unless SEALFORGE_REQUIRE_ARCHIVERS=1; 1 when a row fails.
set -u
sealfind=$(realpath "$1")
sealforge=$(realpath "$2")
runner=("$(realpath "$3")" "${@:4}")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
export LC_ALL=C.UTF-8
rows=0 failed=0 skipped=0

# Runs a Windows program: what it printed (both streams, in order), its
# line ends as LF (its streams are in text mode), and its status.
run_exe() {
    local status=0
    "${runner[@]}" "$@" >.out 2>&1 || status=$?
    tr -d '\r' <.out
    return $status
}

# Content that compresses, with two markers made by sealforge.exe.
"${runner[@]}" "$sealforge" m1.tqv win-z-1 >/dev/null
"${runner[@]}" "$sealforge" m2.tqv win-z-2 >/dev/null
{
    head -c 200K /dev/urandom | base64
    cat m1.tqv
    head -c 300K /dev/urandom | base64
    cat m2.tqv
    head -c 10K /dev/urandom | base64
} >content
plain=$(run_exe "$sealfind" content) || { echo "FAIL: no marker in the plain content"; exit 1; }
[ "$(printf '%s\n' "$plain" | wc -l)" = 2 ] || { echo "FAIL: plain content gave: $plain"; exit 1; }

# row NAME TOOLS COMMANDS CHAIN: COMMANDS make `in` from `content`; sealfind.exe
# -z must find what it finds in content, behind CHAIN.
row() {
    local tool
    for tool in $2; do
        if ! command -v "$tool" >/dev/null; then
            if [ "${SEALFORGE_REQUIRE_ARCHIVERS:-}" = 1 ]; then
                echo "FAIL: $1: $tool is missing"
                failed=$((failed + 1))
            else
                echo "skipped $1: $tool is missing"
                skipped=$((skipped + 1))
            fi
            return
        fi
    done
    rows=$((rows + 1))
    rm -rf "$1" && mkdir "$1" && cp content "$1/" || exit 1
    (cd "$1" && eval "$3") >/dev/null 2>&1 || { echo "FAIL: $1: $3"; failed=$((failed + 1)); return; }
    local expected got
    expected=$(printf '%s\n' "$plain" | sed "s|^content:|$1/in$4:|")
    got=$(run_exe "$sealfind" -z "$1/in")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $1: got"
        printf '%s\n' "$got"
        echo "expected"
        printf '%s\n' "$expected"
        failed=$((failed + 1))
    fi
}

row gzip gzip 'gzip -c content > in' '\\<gzip\\>'
row zstd zstd 'zstd -q -c content > in' '\\<zstd\\>'
row xz xz 'xz -c content > in' '\\<xz\\>'
row lzma xz 'xz --format=lzma -c content > in' '\\<lzma\\>'
row bzip2 bzip2 'bzip2 -c content > in' '\\<bzip2\\>'
row lz4 lz4 'lz4 -q -c content > in' '\\<lz4\\>'
row zip zip 'zip -q in.zip content && mv in.zip in' '\\<zip:content\\>'
row cpio bsdtar 'bsdtar --format newc -cf in content' '\\<cpio:content\\>'
row 7z 7z '7z a -bd -bso0 in.7z content && mv in.7z in' '\\<7z:content\\>'
row nested 'gzip zip tar zstd' \
    'gzip -c content > content.gz && zip -q inner.zip content.gz && tar -cf - inner.zip | zstd -q -c > in' \
    '\\<zstd\\>\\<tar:inner.zip\\>\\<zip:content.gz\\>\\<gzip\\>'

# A member named outside ASCII: text in the ANSI code page (1252 under
# this Wine), as every name is shown there; JSON in UTF-8.
if command -v zip >/dev/null; then
    rows=$((rows + 1))
    mkdir names && cp m1.tqv "names/café" && (cd names && zip -q ../names.zip café) || exit 1
    got=$(run_exe "$sealfind" -z names.zip)
    expected=$(printf 'names.zip\\<zip:caf\xe9\\>:1166:marker:win-z-1')
    [ "$got" = "$expected" ] || { echo "FAIL: a name outside ASCII: got $got"; failed=$((failed + 1)); }
    got=$(run_exe "$sealfind" -z --json names.zip)
    case $got in
    *'"layers":[{"format":"zip","member":{"text":"café"}}]'*) ;;
    *) echo "FAIL: a name outside ASCII in JSON: got $got"; failed=$((failed + 1)) ;;
    esac
fi

# A truncated stream, then a good one: the message between, status 2.
if command -v gzip >/dev/null; then
    rows=$((rows + 1))
    gzip -c content >good.gz && gzip -c content >bad.gz && truncate -s 20000 bad.gz
    status=0
    got=$(run_exe "$sealfind" -z bad.gz good.gz) || status=$?
    expected=$(printf 'sealfind: bad.gz: gzip: truncated\n%s\n' "$(printf '%s\n' "$plain" | sed 's|^content:|good.gz\\<gzip\\>:|')")
    if [ "$got" != "$expected" ] || [ "$status" != 2 ]; then
        echo "FAIL: damaged: status $status, got"
        printf '%s\n' "$got"
        failed=$((failed + 1))
    fi
fi

echo "$rows rows, $failed failed, $skipped skipped"
[ "$failed" = 0 ] || exit 1
[ "$rows" -gt 0 ] || exit 77
exit 0
