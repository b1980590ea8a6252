#!/usr/bin/env bash
# The library's finder fed one input in chunks of sizes from 1 byte to
# 1 MiB, next to find_all on the whole input: the chunk-size curve an
# embedder sees through the C interface. It measures and prints; it does
# not judge.
#
#   bash bench/finder-chunks.sh [SIZE_MIB] [ROUNDS]    wall time: the best of ROUNDS
#                                                      (default 256 MiB, 5 rounds)
#   bash bench/finder-chunks.sh --instructions [SIZE_MIB]
#                                                      instructions per byte, counted by
#                                                      cachegrind (default 16 MiB): exact,
#                                                      and unmoved by other work on the machine
#
# The input is random bytes with a marker planted in every MiB, some across
# chunk boundaries; every search must report each of them.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib.sh
mode=wall
if [ "${1:-}" = --instructions ]; then
    mode=instructions
    shift
    need finder-chunks valgrind:valgrind
fi
size_mib=${1:-$([ $mode = wall ] && echo 256 || echo 16)}
rounds=${2:-5}
chunks=(1 4 16 64 256 1024 4096 65536 1048576)

release_build
scratch=$(scratch_folder finder-chunks)
trap 'rm -rf "$scratch"' EXIT

cat >"$scratch/finder_chunks.c" <<'PROGRAM'
/* finder_chunks SIZE_MIB ROUNDS CHUNK: the best time of ROUNDS searches of
 * SIZE_MIB MiB fed in chunks of CHUNK bytes (0: find_all on the whole),
 * printed as "seconds reports"; with ROUNDS 0, only the input is made. */
#include <marker_texture.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint64_t finder_memory[MARKER_TEXTURE_FINDER_MAX_SIZE / sizeof(uint64_t)];

static int MARKER_TEXTURE_CALL count(void *reports, const marker_texture_occurrence *o)
{
    (void)o;
    ++*(size_t *)reports;
    return 1;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    size_t size, chunk, reports = 0, at, i;
    int rounds, round;
    uint8_t *input;
    uint64_t state = 88172645463325252ull;
    double best = 1e30;
    if (argc != 4) return 2;
    size = (size_t)atol(argv[1]) << 20;
    rounds = atoi(argv[2]);
    chunk = (size_t)atol(argv[3]);
    input = malloc(size);
    if (input == NULL) return 2;
    for (i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        memcpy(input + i, &state, 8);
    }
    for (at = 777; at + MARKER_TEXTURE_SIZE <= size; at += (1u << 20) + 4099)
        marker_texture_build(input + at, "bench", 5);
    for (round = 0; round < rounds; ++round) {
        double start = now(), took;
        reports = 0;
        if (chunk == 0) {
            marker_texture_find_all(input, size, count, &reports);
        } else {
            marker_texture_finder *finder =
                marker_texture_finder_init(finder_memory, sizeof finder_memory, count, &reports);
            for (at = 0; at < size; at += chunk)
                marker_texture_finder_feed(finder, input + at, size - at < chunk ? size - at : chunk);
            marker_texture_finder_finish(finder);
        }
        took = now() - start;
        if (took < best) best = took;
    }
    printf("%.6f %lu\n", rounds > 0 ? best : 0.0, (unsigned long)reports);
    free(input);
    return 0;
}
PROGRAM
library=build/release/marker_texture
cc -O2 -std=c99 -D_POSIX_C_SOURCE=199309L -I"$library/include" -DMARKER_TEXTURE_STATIC "$scratch/finder_chunks.c" \
    "$library/libmarker_texture.a" -o "$scratch/finder_chunks"

planted=$("$scratch/finder_chunks" "$size_mib" 1 0 | cut -d' ' -f2)
[ "$planted" -gt 0 ] || { echo "finder-chunks: no markers planted" >&2; exit 1; }

# instructions CHUNK ROUNDS: the instructions of a run, by cachegrind; the
# program's output in $scratch/out.
instructions() {
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$scratch/finder_chunks" \
        "$size_mib" "$2" "$1" 2>"$scratch/cachegrind.log" >"$scratch/out"
    sed -n 's/.*I *refs: *//p' "$scratch/cachegrind.log" | tr -d ,
}

# measure CHUNK: "FIGURE REPORTS" for one search in chunks of CHUNK bytes
# (0: find_all): instructions per byte, less the making of the input; or
# GB/s, the best of the rounds.
bytes=$((size_mib * 1048576))
if [ $mode = instructions ]; then
    base=$(instructions 0 0)
    unit="instr. per byte"
    measure() {
        local count
        count=$(($(instructions "$1" 1) - base))
        echo "$(awk -v c="$count" -v b="$bytes" 'BEGIN { printf "%.3f", c / b }') $(cut -d' ' -f2 "$scratch/out")"
    }
else
    unit="GB/s (best of $rounds)"
    measure() {
        local seconds reports
        read -r seconds reports < <("$scratch/finder_chunks" "$size_mib" "$rounds" "$1")
        echo "$(awk -v t="$seconds" -v b="$bytes" 'BEGIN { printf "%.2f", b / t / 1e9 }') $reports"
    }
fi

printf '%-22s %22s %10s\n' "chunk ($size_mib MiB)" "$unit" "x 1 MiB"
per_mib=""
for chunk in 1048576 "${chunks[@]}" 0; do
    read -r figure reports < <(measure "$chunk")
    [ "$reports" -eq "$planted" ] || { echo "finder-chunks: $chunk-byte chunks found $reports, not $planted" >&2; exit 1; }
    [ -n "$per_mib" ] || { per_mib=$figure; continue; }
    name=$([ "$chunk" = 0 ] && echo "find_all (whole)" || echo "$chunk")
    printf '%-22s %22s %10s\n' "$name" "$figure" "$(ratio "$figure" "$per_mib")"
done
