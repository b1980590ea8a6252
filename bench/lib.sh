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

# plant_tree FOLDER FILES PER_FOLDER MARKER: FILES files of 1 to 64 KiB of
# random bytes under FOLDER, PER_FOLDER to a folder in two levels of
# folders (25 folders to a top folder, or all in one level when PER_FOLDER
# is 500 or more), MARKER planted in every 997th; prints how many were
# planted. The same files for the same arguments.
plant_tree() {
    perl -e '
        my ($top, $count, $per, $marker_path) = @ARGV;
        srand(14);
        open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
        open(my $in, "<:raw", $marker_path) or die "$marker_path: $!";
        local $/; my $marker = <$in>;
        my $planted = 0;
        mkdir $top;
        for my $i (0 .. $count - 1) {
            my $folder = $per >= 500 ? sprintf("%s/d%03d", $top, int($i / $per))
                                     : sprintf("%s/d%02d/e%03d", $top, int($i / ($per * 25)), int($i / $per) % 25);
            if ($i % $per == 0) {
                mkdir sprintf("%s/d%02d", $top, int($i / ($per * 25))) if $per < 500;
                mkdir $folder or die "$folder: $!";
            }
            my $size = 1024 + int(rand(65536 - 1024 + 1));
            read($random, my $bytes, $size) == $size or die "/dev/urandom: $!";
            if ($i % 997 == 0 && $size >= length $marker) {
                substr($bytes, int(rand($size - length($marker) + 1)), length $marker) = $marker;
                $planted++;
            }
            my $path = sprintf("%s/f%05d.bin", $folder, $i);
            open(my $out, ">:raw", $path) or die "$path: $!";
            print $out $bytes or die "$path: $!";
            close $out or die "$path: $!";
        }
        print "$planted\n";
    ' "$@"
}
