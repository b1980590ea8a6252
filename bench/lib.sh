# What sealfind's benchmarks share; sourced, not run.

# need SCRIPT COMMAND:PACKAGE...: installs the packages whose command is
# missing (as root), or says which are needed and fails.
need() {
    local script=$1 missing=() pair
    shift
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ]; then
        apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "$script: needs ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
}

# median FILE NAME: the median seconds of the command named NAME in
# hyperfine's JSON file FILE.
median() {
    python3 -c 'import json,sys; r=[x for x in json.load(open(sys.argv[1]))["results"] if x["command"]==sys.argv[2]]; print("%.3f" % r[0]["median"])' "$1" "$2" 2>/dev/null ||
        sed -n "/\"command\": \"$2\"/,/median/s/.*\"median\": \([0-9.e-]*\).*/\1/p" "$1" | awk '{ printf "%.3f\n", $1 }'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# release_build: builds the release preset and names its two tools.
release_build() {
    cmake --workflow --preset release >/dev/null
    sealfind=$PWD/build/release/sealfind
    sealforge=$PWD/build/release/sealforge
}

# scratch_folder NAME: a new folder for the benchmark's files, under
# $SCRATCH when set, else the temporary folder.
scratch_folder() { mktemp -d "${SCRATCH:-${TMPDIR:-/tmp}}/$1.XXXXXX"; }
