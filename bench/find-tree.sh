#!/usr/bin/env bash
# sealfind on a tree of many small files next to rg in its default mode
# (every core, results in the order they come) and in its ordered mode
# (-j1 --sort path, one core), all from the page cache; and sealfind's peak
# memory. It measures and prints; it does not judge.
#
#   bash bench/find-tree.sh [FILES] [RUNS]   (default 50000 files, 10 runs)
#
# The files are 1 to 64 KiB of random bytes (1.7 GB for 50,000), 200 to a
# folder in two levels of folders, a marker planted in every 997th, made in
# a scratch folder that is removed afterwards (SCRATCH=DIR puts it
# elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-50000}
runs=${2:-10}

. bench/lib.sh
need find-tree hyperfine:hyperfine rg:ripgrep perl:perl-base /usr/bin/time:time

release_build

scratch=$(scratch_folder find-tree)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

"$sealforge" marker.tqv bench-marker >/dev/null || [ $? -eq 1 ]
planted=$(perl -e '
    my ($count) = @ARGV;
    srand(14);
    open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
    open(my $in, "<:raw", "marker.tqv") or die "marker.tqv: $!";
    local $/; my $marker = <$in>;
    my $planted = 0;
    for my $i (0 .. $count - 1) {
        my $folder = sprintf("tree/d%02d/e%03d", int($i / 5000), int($i / 200) % 25);
        if ($i % 200 == 0) { mkdir "tree"; mkdir sprintf("tree/d%02d", int($i / 5000)); mkdir $folder or die "$folder: $!"; }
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
' "$files")
echo "tree: $files files, $(du -sh tree | cut -f1), $planted markers planted"

# Every command must count the same: sealfind's lines, the sum of rg's counts.
find tree -type f -exec cat {} + >/dev/null  # into the page cache
count_sealfind=$("$sealfind" tree | wc -l)
sum() { awk -F: '{ n += $NF } END { print n + 0 }'; }
count_rg=$(rg -a -F -c QELMLIB_MAGIC tree | sum)
count_rg_sorted=$(rg -j1 --sort path -a -F -c QELMLIB_MAGIC tree | sum)
echo "occurrences: sealfind $count_sealfind, rg $count_rg, rg -j1 --sort path $count_rg_sorted"
for count in "$count_sealfind" "$count_rg" "$count_rg_sorted"; do
    [ "$count" -eq "$planted" ] || {
        echo "find-tree: a command counted $count, not $planted" >&2
        exit 1
    }
done

hyperfine -N --warmup 2 --runs "$runs" --style none --export-json times.json \
    -n sealfind "$sealfind tree" \
    -n "rg" "rg -a -F -c QELMLIB_MAGIC tree" \
    -n "rg sorted" "rg -j1 --sort path -a -F -c QELMLIB_MAGIC tree" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }

t_sealfind=$(median times.json sealfind)
t_rg=$(median times.json rg)
t_rg_sorted=$(median times.json "rg sorted")

/usr/bin/time -v "$sealfind" tree >/dev/null 2>time.log || true
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)

printf '%-48s %10s %10s\n' "command ($files files, median of $runs)" "seconds" "x rg"
printf '%-48s %10s %10s\n' \
    "sealfind tree" "$t_sealfind" "$(ratio "$t_sealfind" "$t_rg")" \
    "rg -a -F -c QELMLIB_MAGIC tree" "$t_rg" "1.00" \
    "rg -j1 --sort path -a -F -c QELMLIB_MAGIC tree" "$t_rg_sorted" "$(ratio "$t_rg_sorted" "$t_rg")"
echo
echo "sealfind / rg:                  $(ratio "$t_sealfind" "$t_rg")"
echo "sealfind / rg -j1 --sort path:  $(ratio "$t_sealfind" "$t_rg_sorted")"
echo "sealfind peak RSS:              $peak_kib KiB"
