#!/usr/bin/env bash
# Per-run cost of sealforge and sealfind next to the floor of a process
# (/bin/true) and a plain copy of a marker (cp): instructions per run under callgrind, which
# are repeatable, and wall time of many runs under hyperfine. It measures and
# prints; it does not judge.
#
#   bash bench/run-cost.sh [RUNS]      (default 200 runs per command)
#   bash bench/run-cost.sh --check     instructions alone, and a failing
#                                      status above half of true's
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
if [ "${1:-}" = --check ]; then
    check=true
    shift
fi
runs=${1:-200}

missing=()
command -v valgrind >/dev/null || missing+=(valgrind)
$check || command -v hyperfine >/dev/null || missing+=(hyperfine)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "run-cost: needs ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
fi

cmake --workflow --preset release >/dev/null
sealforge=$PWD/build/release/sealforge
sealfind=$PWD/build/release/sealfind
true_bin=$(command -v true)
cp_bin=$(command -v cp)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$sealforge" source.tqv some-id >/dev/null || [ $? -eq 1 ]

# Every command runs with the same small environment: the C library's
# start-up reads each variable (in /bin/true's loader as in a static
# program), so the caller's environment would otherwise shift every count.
fixed_environment=(env -i PATH=/usr/bin:/bin HOME="$scratch" LANG=C.UTF-8)

# Instructions executed by one run, from process start to exit.
# (valgrind passes on the program's status, and sealforge's success is 1.)
instructions() {
    "${fixed_environment[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file=callgrind.log \
        "$@" >/dev/null || true
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' callgrind.log | grep . || {
        echo "run-cost: callgrind gave no count for $*" >&2
        exit 1
    }
}
ir_sealforge=$(instructions "$sealforge" marker.tqv some-id)
ir_sealfind=$(instructions "$sealfind" source.tqv)
ir_true=$(instructions "$true_bin")
ir_cp=$(instructions "$cp_bin" source.tqv copy.tqv)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
if $check; then
    verdict=0
    for tool in sealforge sealfind; do
        ir=ir_$tool
        printf '%-9s %7s instructions per run, %s of true (%s)\n' "$tool" "${!ir}" "$(ratio "${!ir}" "$ir_true")" "$ir_true"
        awk -v a="${!ir}" -v b="$ir_true" 'BEGIN { exit !(a <= b / 2) }' || {
            echo "run-cost: $tool costs more than half of true's instructions" >&2
            verdict=1
        }
    done
    exit $verdict
fi

# Wall time of each command over $runs runs, no shell in between: the median,
# and the spread between the fastest and the slowest tenth, since a shared
# machine's timings swing from run to run.
commands=("$sealforge marker.tqv some-id" "$sealfind source.tqv" "$true_bin" "$cp_bin source.tqv copy.tqv")
"${fixed_environment[@]}" hyperfine -N -i --warmup 20 --runs "$runs" --style none --export-json times.json "${commands[@]}" \
    >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
# The median and the 10th and 90th percentiles, in microseconds, of command $1.
times() {
    tr -d ' \n' <times.json | sed 's/"times":\[/\n/g' | sed -n "$(($1 + 2))p" | sed 's/\].*//' | tr ',' '\n' |
        sort -g | awk '{ t[NR] = $1 * 1e6 } END {
            printf "%.0f %.0f %.0f", t[int((NR + 1) / 2)], t[int(NR / 10) + 1], t[int(NR * 9 / 10)] }'
}
read -r us_sealforge lo_sealforge hi_sealforge <<<"$(times 0)"
read -r us_sealfind lo_sealfind hi_sealfind <<<"$(times 1)"
read -r us_true lo_true hi_true <<<"$(times 2)"
read -r us_cp lo_cp hi_cp <<<"$(times 3)"

printf '%-30s %13s %19s %15s\n' "command" "instructions" "median wall time" "10%-90%"
row() { printf '%-30s %13s %16s us %8s-%s us\n' "$@"; }
row "sealforge marker.tqv some-id" "$ir_sealforge" "$us_sealforge" "$lo_sealforge" "$hi_sealforge"
row "sealfind source.tqv" "$ir_sealfind" "$us_sealfind" "$lo_sealfind" "$hi_sealfind"
row "true" "$ir_true" "$us_true" "$lo_true" "$hi_true"
row "cp source.tqv copy.tqv" "$ir_cp" "$us_cp" "$lo_cp" "$hi_cp"
echo
printf 'sealforge / true: %s instructions, %s median wall time\n' \
    "$(ratio "$ir_sealforge" "$ir_true")" "$(ratio "$us_sealforge" "$us_true")"
printf 'sealfind / true:  %s instructions, %s median wall time\n' \
    "$(ratio "$ir_sealfind" "$ir_true")" "$(ratio "$us_sealfind" "$us_true")"
printf 'sealforge / cp:   %s instructions, %s median wall time   (%d runs each)\n' \
    "$(ratio "$ir_sealforge" "$ir_cp")" "$(ratio "$us_sealforge" "$us_cp")" "$runs"
