#!/usr/bin/env bash
# sealfind -z, and the layer reader alone (build/release/layer_dump -q, which
# reads every layer and counts the innermost bytes), next to the codecs' own
# programs, from the page cache; and on a tree beside ugrep and rg, where
# every program's output goes into a pipe (ugrep stops early when it sees
# /dev/null). It measures and prints; it does not judge.
#
#   bash bench/find-compressed.sh [SIZE_MIB] [RUNS] [PART]
#   (default 2048 MiB, 5 runs, both parts; PART raw or tree: that one alone)
#
# 1. One .gz and one .zst of SIZE_MIB MiB decompressed (base64 text of
#    random bytes, with markers planted): sealfind -z and layer_dump -q
#    against `gzip -dc >/dev/null` and `zstd -dc >/dev/null`.
# 2. A tree of 400 .gz and 400 .zst files of 256 KiB-4 MiB (the same kind of
#    text, markers in every tenth): sealfind -z and layer_dump -q over all
#    of them against `ugrep -z -r -a -F -c` and `rg -z -a -F -c`, whose
#    counts of the markers, and sealfind's, are checked against what was
#    planted.
# Everything is made in a scratch folder that is removed afterwards
# (SCRATCH=DIR puts it elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-2048}
runs=${2:-5}
part=${3:-both}
case $part in
both | raw | tree) ;;
*) echo "find-compressed: PART is raw or tree, not $part" >&2; exit 1 ;;
esac

. bench/lib.sh
need find-compressed hyperfine:hyperfine rg:ripgrep ugrep:ugrep gzip:gzip zstd:zstd

release_build
layer_dump=$PWD/build/release/layer_dump

scratch=$(scratch_folder find-compressed)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

"$sealforge" marker.tqv bench-compressed >/dev/null || [ $? -eq 1 ]

# text MIB FILE: MIB MiB of base64 lines with a marker about every MiB.
# (Made a little longer, then cut with truncate: cut in a pipe, the writer
# would die of SIGPIPE, which pipefail makes the script's end.)
text() {
    local mib=$1 i
    for ((i = 0; i < mib; i++)); do
        cat marker.tqv
        head -c $((768 * 1024 - 1100)) /dev/urandom | base64
    done >"$2"
    truncate -s $((mib * 1024 * 1024)) "$2"
}

if [ "$part" != tree ]; then
    echo "making $size_mib MiB of text, then big.gz (gzip -6) and big.zst (zstd -3)"
    text "$size_mib" big.txt
    gzip -6 -c big.txt >big.gz
    zstd -q -3 -c big.txt >big.zst
    planted=$("$sealfind" big.txt | wc -l)
    rm big.txt
    cat big.gz big.zst >/dev/null  # into the page cache
    for f in big.gz big.zst; do
        out=$("$layer_dump" -q "$f")
        [ "$out" = "$((size_mib * 1024 * 1024)) bytes in 1 runs" ] || {
            echo "find-compressed: layer_dump read $f as: $out" >&2
            exit 1
        }
        found=$("$sealfind" -z "$f" | wc -l)
        [ "$found" = "$planted" ] || {
            echo "find-compressed: sealfind -z found $found markers in $f, not $planted" >&2
            exit 1
        }
    done

    hyperfine -N --warmup 1 --runs "$runs" --style none --export-json big.json \
        -n "sealfind -z .gz" "$sealfind -z big.gz" \
        -n "layer_dump .gz" "$layer_dump -q big.gz" \
        -n "gzip -dc" "gzip -dc big.gz" \
        -n "sealfind -z .zst" "$sealfind -z big.zst" \
        -n "layer_dump .zst" "$layer_dump -q big.zst" \
        -n "zstd -dc" "zstd -dc big.zst" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }

    t_find_gz=$(median big.json "sealfind -z .gz")
    t_find_zst=$(median big.json "sealfind -z .zst")
    t_gz=$(median big.json "layer_dump .gz")
    t_gzip=$(median big.json "gzip -dc")
    t_zst=$(median big.json "layer_dump .zst")
    t_zstd=$(median big.json "zstd -dc")
    printf '%-40s %10s\n' "one file, $size_mib MiB decompressed" "seconds"
    printf '%-40s %10s\n' "sealfind -z big.gz" "$t_find_gz" "layer_dump -q big.gz" "$t_gz" \
        "gzip -dc big.gz >/dev/null" "$t_gzip" "sealfind -z big.zst" "$t_find_zst" \
        "layer_dump -q big.zst" "$t_zst" "zstd -dc big.zst >/dev/null" "$t_zstd"
    echo "sealfind -z / gzip: $(ratio "$t_find_gz" "$t_gzip")   (goal: at most 0.60; the reader alone: $(ratio "$t_gz" "$t_gzip"))"
    echo "sealfind -z / zstd: $(ratio "$t_find_zst" "$t_zstd")   (goal: at most 1.10; the reader alone: $(ratio "$t_zst" "$t_zstd"))"
    rm big.gz big.zst
fi
[ "$part" != raw ] || exit 0

echo
echo "making the tree: 400 .gz and 400 .zst files of 256 KiB-4 MiB"
mkdir tree
planted=0
RANDOM=7
for i in $(seq 1 800); do
    kib=$((256 + RANDOM % (4096 - 256 + 1)))
    folder=tree/$((i % 20))
    mkdir -p "$folder"
    if [ $((i % 10)) -eq 0 ]; then
        { cat marker.tqv; head -c $((kib * 768 - 1100)) /dev/urandom | base64; } >plain
        planted=$((planted + 1))
    else
        head -c $((kib * 768)) /dev/urandom | base64 >plain
    fi
    truncate -s $((kib * 1024)) plain
    if [ $((i % 2)) -eq 0 ]; then gzip -6 -c plain >"$folder/$i.gz"; else zstd -q -3 -c plain >"$folder/$i.zst"; fi
done
rm plain
find tree -type f -exec cat {} + >/dev/null
count_ugrep=$(ugrep -z -r -a -F -c QELMLIB_MAGIC tree | awk -F: '{ s += $NF } END { print s }')
count_rg=$(rg -z -a -F -c QELMLIB_MAGIC tree | awk -F: '{ s += $NF } END { print s }')
count_sealfind=$("$sealfind" -z tree | wc -l)
echo "markers planted: $planted; counted by ugrep: $count_ugrep, rg: $count_rg, sealfind -z: $count_sealfind"
[ "$count_ugrep" -eq "$planted" ] && [ "$count_rg" -eq "$planted" ] && [ "$count_sealfind" -eq "$planted" ] || {
    echo "find-compressed: a tool did not count every marker" >&2
    exit 1
}
files=$(find tree -type f | sort)
hyperfine -N --output=pipe --warmup 1 --runs "$runs" --style none --export-json tree.json \
    -n "sealfind -z" "$sealfind -z tree" \
    -n "layer_dump" "$layer_dump -q $(echo $files)" \
    -n "ugrep" "ugrep -z -r -a -F -c QELMLIB_MAGIC tree" \
    -n "rg" "rg -z -a -F -c QELMLIB_MAGIC tree" >>hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
t_find=$(median tree.json "sealfind -z")
t_dump=$(median tree.json layer_dump)
t_ugrep=$(median tree.json ugrep)
t_rg=$(median tree.json rg)
printf '%-40s %10s\n' "tree of 800 files" "seconds"
printf '%-40s %10s\n' "sealfind -z tree" "$t_find" "layer_dump -q (one core, no search)" "$t_dump" \
    "ugrep -z -r -a -F -c" "$t_ugrep" \
    "rg -z -a -F -c" "$t_rg"
faster=$(awk -v a="$t_ugrep" -v b="$t_rg" 'BEGIN { print (a < b ? a : b) }')
echo "sealfind -z / faster of ugrep and rg: $(ratio "$t_find" "$faster")   (goal: at most 0.70; the reader alone: $(ratio "$t_dump" "$faster"))"
