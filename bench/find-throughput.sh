#!/usr/bin/env bash
# Throughput of sealfind on one big file next to other byte searches and the
# floor of reading it (cat), all from the page cache; and sealfind's peak
# memory. It measures and prints; it does not judge.
#
#   bash bench/find-throughput.sh [SIZE_MIB] [RUNS]   (default 2048 MiB, 10 runs)
#
# The file is random bytes with markers and bare records planted, some of
# them across 64 KiB and 1 MiB boundaries, made in a scratch folder that is
# removed afterwards (SCRATCH=DIR puts it elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-2048}
runs=${2:-10}

. bench/lib.sh
need find-throughput hyperfine:hyperfine rg:ripgrep /usr/bin/time:time

release_build

scratch=$(scratch_folder find-throughput)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# Random bytes, then markers and records written over them at chosen places.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >big.bin
"$sealforge" marker.tqv bench-marker >/dev/null || [ $? -eq 1 ]
tail -c +1167 marker.tqv | head -c 256 >record.bin
planted=0
plant() {  # plant FILE OFFSET
    dd if="$1" of=big.bin bs=1 seek="$2" conv=notrunc status=none
    planted=$((planted + 1))
}
mib=$((1024 * 1024))
for i in $(seq 1 $((size_mib / 64))); do
    base=$((i * 64 * mib - 64 * mib))
    plant marker.tqv $((base + 12345))
    plant record.bin $((base + 40 * mib + 777))
    # The magic across a 64 KiB boundary, and a marker across a 1 MiB one.
    plant record.bin $((base + 3 * 65536 - 5))
    plant marker.tqv $((base + 9 * mib - 1166 - 100))
done
echo "big.bin: $size_mib MiB, $planted planted"

# Every command must count the same: sealfind's lines, the others' matches.
cat big.bin >/dev/null  # into the page cache
count_sealfind=$("$sealfind" big.bin | wc -l)
count_rg_read=$(rg --no-mmap -c -a -F QELMLIB_MAGIC big.bin)
count_rg_mmap=$(rg -c -a -F QELMLIB_MAGIC big.bin)
count_grep=$(grep -c -a -F QELMLIB_MAGIC big.bin)
echo "occurrences: sealfind $count_sealfind, rg --no-mmap $count_rg_read, rg $count_rg_mmap, grep $count_grep"
for count in "$count_sealfind" "$count_rg_read" "$count_rg_mmap" "$count_grep"; do
    [ "$count" -eq "$planted" ] || {
        echo "find-throughput: a command counted $count, not $planted" >&2
        exit 1
    }
done

# grep writes into a file: with its output on /dev/null it stops at the first match.
hyperfine -N -i --warmup 2 --runs "$runs" --style none --export-json times.json \
    -n sealfind "$sealfind big.bin" \
    -n "rg --no-mmap" "rg --no-mmap -c -a -F QELMLIB_MAGIC big.bin" \
    -n "rg" "rg -c -a -F QELMLIB_MAGIC big.bin" \
    -n "cat" "cat big.bin" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
hyperfine -i --warmup 1 --runs "$runs" --style none --export-json grep.json \
    -n grep "grep -c -a -F QELMLIB_MAGIC big.bin >grep.out" >>hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }

t_sealfind=$(median times.json sealfind)
t_rg_read=$(median times.json "rg --no-mmap")
t_rg_mmap=$(median times.json rg)
t_cat=$(median times.json cat)
t_grep=$(median grep.json grep)

# Peak resident memory of one sealfind run.
/usr/bin/time -v "$sealfind" big.bin >/dev/null 2>time.log || true
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)

faster_rg=$(awk -v a="$t_rg_read" -v b="$t_rg_mmap" 'BEGIN { print (a < b ? a : b) }')
printf '%-44s %10s %10s\n' "command ($size_mib MiB, median of $runs)" "seconds" "x cat"
printf '%-44s %10s %10s\n' \
    "sealfind big.bin" "$t_sealfind" "$(ratio "$t_sealfind" "$t_cat")" \
    "rg --no-mmap -c -a -F QELMLIB_MAGIC big.bin" "$t_rg_read" "$(ratio "$t_rg_read" "$t_cat")" \
    "rg -c -a -F QELMLIB_MAGIC big.bin" "$t_rg_mmap" "$(ratio "$t_rg_mmap" "$t_cat")" \
    "grep -c -a -F QELMLIB_MAGIC big.bin >FILE" "$t_grep" "$(ratio "$t_grep" "$t_cat")" \
    "cat big.bin >/dev/null" "$t_cat" "1.00"
echo
echo "sealfind / faster rg mode: $(ratio "$t_sealfind" "$faster_rg")"
echo "sealfind / cat:            $(ratio "$t_sealfind" "$t_cat")"
echo "sealfind peak RSS:         $peak_kib KiB"
