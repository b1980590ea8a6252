#!/usr/bin/env bash
# Throughput of sealfind --pid on a running process with SIZE_MIB of
# resident data, next to copying the same regions out of /proc/PID/mem
# (dd, region by region, as a script would; and one process reading them
# all), and sealfind's peak memory. Then a process that has reserved 8 TiB
# of private memory and 2 GiB of shared memory, readable, and holds a few
# MiB: sealfind's scan of it, the process's resident and shared memory and
# page tables before and after, next to the copy-out reader, stopped after
# READER_SECONDS (default 5), with how far it got and what it brought into
# the process. Linux only. It measures and prints; it does not judge.
#
#   bash bench/find-memory.sh [SIZE_MIB] [RUNS]   (default 1024 MiB, 10 runs)
#
# The process is the tests' memory_holder, compiled here on its own, holding
# pseudo-random bytes with a marker every 64 MiB. Its scratch folder is
# removed afterwards (SCRATCH=DIR puts it elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
runs=${2:-10}

. bench/lib.sh
need find-memory hyperfine:hyperfine /usr/bin/time:time python3:python3 g++:g++

release_build

scratch=$(scratch_folder find-memory)
holder_pid=
finish() {
    [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap finish EXIT
g++ -std=c++20 -O2 -pthread tests/memory_holder.cpp -o "$scratch/memory_holder"
cd "$scratch"
"$sealforge" marker.tqv bench-memory >/dev/null || [ $? -eq 1 ]

mkfifo hold
./memory_holder marker.tqv "fill=$size_mib" <hold >holder.out &
holder_pid=$!
exec 3>hold  # the holder waits until this closes
while ! grep -qx ready holder.out; do sleep 0.1; done

# What is read: the sum of the holder's readable regions.
readable_bytes() {
    readable=0
    while read -r range protection _; do
        if [ "${protection:0:1}" = r ]; then readable=$((readable + 16#${range#*-} - 16#${range%-*})); fi
    done <"/proc/$holder_pid/maps"
}
readable_bytes
echo "process $holder_pid: $((readable / 1024 / 1024)) MiB in readable regions"

# Copying the regions out: dd for each, as a script would do it.
cat >dd-regions.sh <<'EOF'
while read -r range protection _; do
    [ "${protection:0:1}" = r ] || continue
    start=$((16#${range%-*})) length=$((16#${range#*-} - 16#${range%-*}))
    dd if="/proc/$1/mem" of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip="$start" count="$length" status=none ||
        true  # a region that cannot be read, as sealfind passes it over
done <"/proc/$1/maps"
EOF
# The same copy in one process, 1 MiB at a time, so that no process start
# counts; at its end, or when stopped, it prints how much it copied.
cat >read-regions.py <<'EOF'
import os, signal, sys
pid, copied = sys.argv[1], 0
def stop(*_):
    print(f"{copied} bytes", flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
buffer = bytearray(1 << 20)
view = memoryview(buffer)
mem = os.open(f"/proc/{pid}/mem", os.O_RDONLY)
for line in open(f"/proc/{pid}/maps"):
    fields = line.split()
    if not fields[1].startswith("r"):
        continue
    start, end = (int(x, 16) for x in fields[0].split("-"))
    while start < end:
        try:
            count = os.preadv(mem, [view[: min(len(buffer), end - start)]], start)
        except OSError:
            break
        if count <= 0:
            break
        start += count
        copied += count
stop()
EOF

count=$("$sealfind" --id "fill-$holder_pid" --pid "$holder_pid" | wc -l)
expected=$(( (size_mib * 1024 * 1024 - 12345 - 1428) / (64 * 1024 * 1024) + 1 ))
echo "fill markers found: $count of $expected"
[ "$count" -eq "$expected" ] || { echo "find-memory: sealfind found $count, not $expected" >&2; exit 1; }

hyperfine -N -i --warmup 2 --runs "$runs" --style none --export-json times.json \
    -n sealfind "$sealfind --pid $holder_pid" \
    -n "dd each region" "bash dd-regions.sh $holder_pid" \
    -n "read each region" "python3 read-regions.py $holder_pid" >hyperfine.log 2>&1 ||
    { cat hyperfine.log >&2; exit 1; }
t_sealfind=$(median times.json sealfind)
t_dd=$(median times.json "dd each region")
t_read=$(median times.json "read each region")

/usr/bin/time -v "$sealfind" --pid "$holder_pid" >/dev/null 2>time.log || true
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)

gbps() { awk -v bytes="$readable" -v s="$1" 'BEGIN { printf "%.2f", bytes / s / 1e9 }'; }
printf '%-52s %10s %8s %10s\n' "command ($((readable / 1024 / 1024)) MiB, median of $runs)" seconds GB/s "x sealfind"
printf '%-52s %10s %8s %10s\n' \
    "sealfind --pid PID" "$t_sealfind" "$(gbps "$t_sealfind")" "1.00" \
    "dd of /proc/PID/mem, one per region" "$t_dd" "$(gbps "$t_dd")" "$(ratio "$t_dd" "$t_sealfind")" \
    "one process reading /proc/PID/mem, region by region" "$t_read" "$(gbps "$t_read")" \
    "$(ratio "$t_read" "$t_sealfind")"
echo
echo "sealfind peak RSS: $peak_kib KiB"

# A process that reserves far more than it holds.
exec 3>&-
wait "$holder_pid" || true
mkfifo hold-reserved
./memory_holder marker.tqv untouched <hold-reserved >reserved.out &
holder_pid=$!
exec 3>hold-reserved
while ! grep -qx ready reserved.out; do sleep 0.1; done
readable_bytes
footprint() {
    awk '/^(VmRSS|RssShmem|VmPTE):/ { printf "%s %s kB  ", $1, $2 }' "/proc/$holder_pid/status"
}
echo
echo "process $holder_pid: $((readable / 1024 / 1024 / 1024)) GiB in readable regions"
echo "  before:             $(footprint)"
hyperfine -N -i --warmup 1 --runs "$runs" --style none --export-json reserved.json \
    -n sealfind "$sealfind --pid $holder_pid" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
echo "  after sealfind:     $(footprint)"
echo "  sealfind --pid PID: $(median reserved.json sealfind) s (median of $runs)"
# The copy-out reader, stopped after a few seconds: it brings every page it
# reads into the process.
reader_seconds=${READER_SECONDS:-5}
copied=$({ timeout "$reader_seconds" python3 read-regions.py "$holder_pid" || true; } | sed -n 's/ bytes$//p')
echo "  after the copy-out: $(footprint)"
awk -v b="${copied:-0}" -v s="$reader_seconds" -v all="$readable" 'BEGIN {
    printf "  copy-out reader: %.2f GiB in %s s; all of it at that rate: %.0f hours\n", b / 2^30, s,
        (b > 0 ? all / (b / s) / 3600 : 0) }'
