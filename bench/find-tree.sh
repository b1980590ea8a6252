#!/usr/bin/env bash
# sealfind on trees of many small files next to rg in its default mode
# (every core, results in the order they come) and in its ordered mode
# (-j1 --sort path, one core), and ugrep; all from the page cache, on two
# shapes of tree on two file systems; and sealfind's peak memory. It
# measures and prints; it does not judge.
#
#   bash bench/find-tree.sh [FILES] [RUNS]   (default 50000 files, 10 runs)
#
# SHAPES="ext4" or "tmpfs" measures one shape alone (default both).
# The files are 1 to 64 KiB of random bytes (1.7 GB for 50,000), a marker
# planted in every 997th. Two shapes:
# - ext4: 200 files to a folder in two levels of folders, in the temporary
#   folder when it is on ext4, else on an ext4 image mounted for the run;
# - tmpfs: 500 files to a folder, on a tmpfs mounted for the run (or
#   /dev/shm when not run as root).
# The trees are made in a scratch folder that is removed afterwards
# (SCRATCH=DIR puts it elsewhere); as root the script runs in a mount
# namespace of its own, so that its mounts leave with it.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
files=${1:-50000}
runs=${2:-10}

if [ "$(id -u)" = 0 ] && [ -z "${FIND_TREE_NAMESPACE:-}" ]; then
    exec env FIND_TREE_NAMESPACE=1 unshare -m --propagation private bash "$self" "$@"
fi

. bench/lib.sh
need find-tree hyperfine:hyperfine rg:ripgrep ugrep:ugrep perl:perl-base /usr/bin/time:time mkfs.ext4:e2fsprogs

release_build

scratch=$(scratch_folder find-tree)
cleanup() {
    for mounted in "$scratch/ext4" "$scratch/tmpfs"; do
        mountpoint -q "$mounted" 2>/dev/null && umount "$mounted"
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
"$sealforge" marker.tqv bench-marker >/dev/null || [ $? -eq 1 ]

# Where each shape's tree goes.
ext4_folder=$scratch
if [ "$(stat -f -c %T "$scratch")" != ext2/ext3 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "find-tree: $scratch is not on ext4, and only root can mount an ext4 image" >&2
        exit 1
    fi
    # Room for the files, their blocks and inodes.
    truncate -s $((files * 48 / 1000 + 512))M ext4.img
    mkfs.ext4 -q -F -N $((files + files / 10 + 1024)) ext4.img
    mkdir ext4
    mount -o loop ext4.img ext4
    ext4_folder=$scratch/ext4
fi
if [ "$(id -u)" = 0 ]; then
    mkdir tmpfs
    mount -t tmpfs -o size=$((files * 80 / 1000 + 256))M tmpfs tmpfs
    tmpfs_folder=$scratch/tmpfs
elif [ "$(stat -f -c %T /dev/shm)" = tmpfs ]; then
    tmpfs_folder=$(mktemp -d /dev/shm/find-tree.XXXXXX)
    trap 'cleanup; rm -rf "$tmpfs_folder"' EXIT
else
    echo "find-tree: no tmpfs to make the tree on (run as root, or mount one at /dev/shm)" >&2
    exit 1
fi

sum() { awk -F: '{ n += $NF } END { print n + 0 }'; }

# measure NAME FOLDER PER_FOLDER: makes the tree, checks the counts, times
# every command and prints its table.
measure() {
    local name=$1 top=$2/tree per=$3 planted count
    planted=$(plant_tree "$top" "$files" "$per" marker.tqv)
    echo
    echo "== $name: $files files, $per to a folder, $(du -sh "$top" | cut -f1), $planted markers planted"
    find "$top" -type f -exec cat {} + >/dev/null  # into the page cache
    local counts=("$("$sealfind" "$top" | wc -l)"
                  "$(rg -a -F -c QELMLIB_MAGIC "$top" | sum)"
                  "$(rg -j1 --sort path -a -F -c QELMLIB_MAGIC "$top" | sum)"
                  "$(ugrep -r -a -F -c QELMLIB_MAGIC "$top" | sum)")
    echo "occurrences: sealfind ${counts[0]}, rg ${counts[1]}, rg -j1 --sort path ${counts[2]}, ugrep ${counts[3]}"
    for count in "${counts[@]}"; do
        [ "$count" -eq "$planted" ] || {
            echo "find-tree: a command counted $count, not $planted" >&2
            exit 1
        }
    done

    # Into a pipe, not /dev/null: a search that sees its output thrown
    # away may stop at the first match.
    hyperfine -N --warmup 2 --runs "$runs" --style none --output=pipe --export-json "times-$name.json" \
        -n sealfind "$sealfind $top" \
        -n rg "rg -a -F -c QELMLIB_MAGIC $top" \
        -n "rg sorted" "rg -j1 --sort path -a -F -c QELMLIB_MAGIC $top" \
        -n ugrep "ugrep -r -a -F -c QELMLIB_MAGIC $top" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
    local t_sealfind t_rg t_rg_sorted t_ugrep peak_kib
    t_sealfind=$(median "times-$name.json" sealfind)
    t_rg=$(median "times-$name.json" rg)
    t_rg_sorted=$(median "times-$name.json" "rg sorted")
    t_ugrep=$(median "times-$name.json" ugrep)
    /usr/bin/time -v "$sealfind" "$top" >/dev/null 2>time.log || true
    peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.log)

    printf '%-48s %10s %10s\n' "command (median of $runs)" "seconds" "x rg"
    printf '%-48s %10s %10s\n' \
        "sealfind TREE" "$t_sealfind" "$(ratio "$t_sealfind" "$t_rg")" \
        "rg -a -F -c QELMLIB_MAGIC TREE" "$t_rg" "1.00" \
        "rg -j1 --sort path -a -F -c QELMLIB_MAGIC TREE" "$t_rg_sorted" "$(ratio "$t_rg_sorted" "$t_rg")" \
        "ugrep -r -a -F -c QELMLIB_MAGIC TREE" "$t_ugrep" "$(ratio "$t_ugrep" "$t_rg")"
    echo "sealfind / rg:                  $(ratio "$t_sealfind" "$t_rg")"
    echo "sealfind / rg -j1 --sort path:  $(ratio "$t_sealfind" "$t_rg_sorted")"
    echo "sealfind / ugrep:               $(ratio "$t_sealfind" "$t_ugrep")"
    echo "sealfind peak RSS:              $peak_kib KiB"
    rm -rf "$top"
}

for shape in ${SHAPES:-ext4 tmpfs}; do
    case $shape in
    ext4) measure ext4 "$ext4_folder" 200 ;;
    tmpfs) measure tmpfs "$tmpfs_folder" 500 ;;
    *) echo "find-tree: no shape $shape (ext4, tmpfs)" >&2; exit 1 ;;
    esac
done
