#!/usr/bin/env bash
# Makes the layer reader's test inputs with the real tools (gzip, zstd, xz,
# bzip2, lz4, zip, tar, bsdtar, 7z):
#   layer_fixtures.sh DIR GROUP...    (GROUP all: every group)
# A GROUP is one test of layer_reader_test.cpp. DIR/GROUP/ gets the plain
# files the group starts from and a folder per row, DIR/GROUP/ROW/, where
# the row's commands ran beside hard links to those files: `in` is what
# the reader reads there. A row whose tool is missing gets DIR/GROUP/ROW.missing
# (the tool's name) instead; one whose commands failed, DIR/GROUP/ROW.failed
# (their messages). The Linux tests run this at test time in their own
# temporary folder; the Windows builds at build time into the build folder,
# whose tests then read the inputs under Wine.
set -u

die() {
    echo "layer_fixtures: $*" >&2
    exit 1
}
[ $# -ge 2 ] || die "usage: layer_fixtures.sh DIR GROUP..."
out=$1
shift
mkdir -p "$out" || die "cannot create $out"
out=$(cd "$out" && pwd)
export LC_ALL=C.UTF-8  # names outside ASCII reach the tools as they are

group_dir=

# content NAME KIB: text-like content that compresses, about KIB KiB (over
# several of the reader's 256 KiB input buffers for the larger ones).
content() {
    head -c "$(($2 * 3 / 4))K" /dev/urandom | base64 >"$group_dir/$1"
}

# row ROW TOOLS COMMANDS: runs COMMANDS (bash) in the row's own folder.
row() {
    local dir=$group_dir/$1 tool
    for tool in $2; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool" >"$dir.missing"
            return 0
        fi
    done
    mkdir "$dir" || die "cannot create $dir"
    find "$group_dir" -mindepth 1 -maxdepth 1 -type f ! -name '*.missing' ! -name '*.failed' ! -name '*.log' \
        -exec ln {} "$dir/" \;
    (cd "$dir" && eval "$3") >"$dir.log" 2>&1 || mv "$dir.log" "$dir.failed"
    rm -f "$dir.log"
}

# flip N MASKS: changes `in` from N bytes before its end on: each byte is
# XORed with the next of MASKS (hexadecimal, as "01 ff"), so that it always
# changes, whatever it was.
flip() {
    local size offset mask old
    size=$(stat -c %s in) || return 1
    offset=$((size - $1))
    for mask in $2; do
        old=$(od -An -tu1 -j "$offset" -N1 in | tr -d ' ') &&
            printf "\\x$(printf %02x $((old ^ 0x$mask)))" | dd of=in bs=1 seek="$offset" conv=notrunc status=none ||
            return 1
        offset=$((offset + 1))
    done
}

group_every_format() {
    content content 600
    row gzip gzip 'gzip -c content > in'
    row zstd zstd 'zstd -q -c content > in'
    row xz xz 'xz -c content > in'
    row lzma xz 'xz --format=lzma -c content > in'
    row bzip2 bzip2 'bzip2 -c content > in'
    row lz4 lz4 'lz4 -q -c content > in'
    row zip-deflated zip 'zip -q in.zip content && mv in.zip in'
    row zip-stored zip 'zip -q -0 in.zip content && mv in.zip in'
    row zip-pipe zip 'zip -q - - < content > in'  # sizes after the data
    row tar-gnu tar 'tar --format=gnu -cf in content'
    row tar-pax tar 'tar --format=pax -cf in content'
    row tar-ustar tar 'tar --format=ustar -cf in content'
    row tar-v7 tar 'tar --format=v7 -cf in content'
    row cpio-newc bsdtar 'bsdtar --format newc -cf in content'
    row cpio-odc bsdtar 'bsdtar --format odc -cf in content'
    row cpio-bin bsdtar 'bsdtar --format bin -cf in content'
    row 7z 7z '7z a -bd -bso0 in.7z content && mv in.7z in'
    row 7z-stored 7z '7z a -bd -bso0 -mx0 in.7z content && mv in.7z in'
}

group_concatenated() {
    content content 600
    content more 100
    row gzip gzip 'gzip -c content > in && gzip -c more >> in'
    row zstd zstd 'zstd -q -c content > in && zstd -q -c more >> in'
    row zstd-no-check zstd 'zstd -q --no-check -c content > in && zstd -q -c more >> in'
    row xz-padded xz 'xz -c content > in && printf "\0\0\0\0" >> in && xz -c more >> in'
    row bzip2 bzip2 'bzip2 -c content > in && bzip2 -c more >> in'
    row lz4 lz4 'lz4 -q -c content > in && lz4 -q -c more >> in'
}

group_nested() {
    content content 300
    row zst-zip-tar-gz "zstd zip tar gzip" \
        'zstd -q -c content > c.zst && zip -q inner.zip c.zst && tar -cf - inner.zip | gzip > in'
    row gz-zip "gzip zip" 'gzip -c content > c.gz && zip -q in.zip c.gz && mv in.zip in'
    row txz-7z-bz2 "tar xz 7z bzip2" 'tar -cJf t.txz content && 7z a -bd -bso0 s.7z t.txz && bzip2 -c s.7z > in'
    row cpio-tar-lz4-zip "bsdtar lz4 tar zip" \
        'bsdtar --format newc -cf c.cpio content && tar -cf - c.cpio | lz4 -q > t.tar.lz4 && zip -q in.zip t.tar.lz4 &&
         mv in.zip in'
}

group_blocks() {
    content one 700
    content two 3
    row tar-xz "tar xz" 'tar -cJf in one two'
}

group_damaged() {
    content content 600
    row truncated-gzip gzip 'gzip -c content > full && head -c 200000 full > in'
    row gzip-crc gzip 'gzip -c content > in && flip 8 "01 02"'
    row zstd-checksum zstd 'zstd -q -c content > in && flip 2 "ff 01"'
    row xz-check xz 'xz -c content > in && flip 30 "55"'
    row truncated-bzip2 bzip2 'bzip2 -c content > full && head -c 150000 full > in'
    row truncated-tar-zst "tar zstd" 'tar -cf - content | zstd -q > full && head -c 100000 full > in'
    row truncated-tar tar 'tar -cf full content && head -c 300000 full > in'
    row zip-crc zip 'cp content a && zip -q -0 in.zip a && printf ! | dd of=in.zip bs=1 seek=1000 conv=notrunc status=none &&
                     zip -q in.zip content && mv in.zip in'
    row cut-gzip-in-zip "gzip zip" \
        'gzip -c content > full && head -c 50000 full > cut.gz && zip -q -0 in.zip cut.gz content && mv in.zip in'
    row cut-tar-gz "tar gzip" 'tar -cf full content && head -c 100000 full | gzip > in'
    row truncated-7z 7z '7z a -bd -bso0 full.7z content && head -c 1000 full.7z > in'
}

group_encrypted() {
    content content 30
    printf 'not secret' >"$group_dir/other"
    row zip zip 'zip -q -P secret in.zip content && zip -q in.zip other && mv in.zip in'
    row 7z 7z '7z a -bd -bso0 -psecret -mhe=off in.7z content && mv in.7z in'
}

# The names of the hostile-names table, each file holding "content of NAME".
hostile_names=($'line\nfeed' $'\e[31mred\e[0m' $'bad\xff\xfe' $'tab\tand "quotes"' -n)
make_hostile() {
    local name
    for name in "${hostile_names[@]}"; do printf 'content of %s' "$name" >"./$name"; done
    tar -cf in.tar -- "${hostile_names[@]}" &&
        tar -P --transform 's,^,../../,' -cf up.tar -- -n && tar -P --transform 's,^,/etc/,' -cf abs.tar -- -n &&
        zip -q in.zip -- "${hostile_names[@]}"
}
group_hostile_names() {
    row archives "tar zip" make_hostile
}

# Names outside ASCII, in UTF-8 and as bytes that are not UTF-8, each file
# holding its name's first letter.
make_foreign() {
    printf c >café && printf n >日本 && printf b >$'bad\xff\xfe'
}
group_foreign_names() {
    row tar-gnu tar $'make_foreign && tar --format=gnu -cf in café 日本 bad\xff\xfe'
    row tar-pax tar $'make_foreign && tar --format=pax -cf in café 日本 bad\xff\xfe'
    row zip zip $'make_foreign && zip -q in.zip café 日本 bad\xff\xfe && mv in.zip in'
    row zip-utf8 bsdtar 'make_foreign && bsdtar --format zip -cf in café 日本'
    row cpio bsdtar $'make_foreign && bsdtar --format newc -cf in café 日本 bad\xff\xfe'
    row 7z 7z 'make_foreign && 7z a -bd -bso0 in.7z café 日本 && mv in.7z in'
}

group_links() {
    row archives "tar bsdtar zip" \
        'mkdir host box && echo TOP-SECRET > host/secret && echo plain > box/file &&
         ln -s "$PWD/host/secret" box/symlink && ln -s ../host/secret box/relative &&
         ln box/file box/second && mkfifo box/fifo &&
         { mknod box/device c 1 3 2>/dev/null || true; } &&
         tar -cf in.tar box && bsdtar --format newc -cf in.cpio box && zip -q -y -r in.zip box'
}

group_sparse() {
    truncate -s 3M "$group_dir/sparse" &&
        printf DATA | dd of="$group_dir/sparse" bs=1 seek=2097152 conv=notrunc status=none &&
        printf END | dd of="$group_dir/sparse" bs=1 seek=3145725 conv=notrunc status=none
    row gnu tar 'tar --sparse --format=gnu -cf in sparse'
    row pax tar 'tar --sparse --format=pax -cf in sparse'
}

group_trailing() {
    content content 40
    row gzip "gzip zstd" 'gzip -c content > in && printf TRAILER >> in && zstd -q -c in > in.zst'
}

group_plain() {
    content content 300
    printf x >"$group_dir/tiny"
    : >"$group_dir/empty"
    printf '\037\213not really' >"$group_dir/almost-gzip"
    row files "" ':'
}

group_deep() {
    row gzip gzip 'printf inside > in && for i in $(seq 40); do gzip -c in > next && mv next in; done'
}

group_seeking() {
    content content 900
    row 7z 7z 'head -c 400K /dev/urandom > random && 7z a -bd -bso0 in.7z content random && mv in.7z in'
}

group_source_fault() {
    content content 600
    row gzip gzip 'gzip -c content > in'
}

group_consumer_stop() {
    content content 300
    row zip zip 'cp content second && zip -q in.zip content second && mv in.zip in'
}

# Bombs: a gigabyte of zeros, three layers deep, in a few megabytes;
# 256 MiB of zeros in a 7z (read by seeking, its LZMA2 dictionary 1 MiB);
# and a cpio (newc) header whose name is 4 GiB long, over a gigabyte of
# zeros, zstd-packed (no archiver writes such a header: it is written here).
group_bomb() {
    row cpio-name zstd '{ printf 070701 && printf %08x 1 33188 0 0 1 0 0 0 0 0 0 && printf ffffffff%08x 0 &&
                          head -c 1G /dev/zero; } | zstd -q -1 > in'
    row zst-tar-gz "zstd tar gzip" 'head -c 1G /dev/zero | zstd -q -1 > zeros.zst && tar -cf - zeros.zst | gzip -1 > in &&
                                    rm zeros.zst'
    row 7z 7z 'head -c 256M /dev/zero > zeros && 7z a -bd -bso0 -md=1m in.7z zeros && mv in.7z in && rm zeros'
}

# Each archive of one tree, and the tree as bsdtar extracts it from the
# archive (reference/), with the list of its files (listing).
group_reference() {
    local tree=$group_dir/tree
    mkdir -p "$tree/a/b" "$tree/c" && : >"$tree/empty" && printf x >"$tree/a/one" &&
        head -c 511 /dev/urandom >"$tree/a/b/r511" && head -c 512 /dev/urandom >"$tree/c/r512" &&
        head -c 513 /dev/urandom >"$tree/r513" && head -c 300K /dev/urandom | base64 >"$tree/a/b/text" &&
        head -c 1M /dev/urandom >"$tree/c/random" && seq 100000 >"$tree/numbers"
    local extract='cp -al ../tree tree && pack && mkdir reference && bsdtar -xf in -C reference &&
                   (cd reference && find . -type f | sed "s,^\./,," | sort) > listing && rm -r tree'
    row tar-gz "bsdtar tar gzip" "pack() { tar -czf in tree; } && $extract"
    row tar-xz "bsdtar tar xz" "pack() { tar -cJf in tree; } && $extract"
    row zip "bsdtar zip" "pack() { (cd tree && zip -q -r ../in.zip .) && mv in.zip in; } && $extract"
    row 7z "bsdtar 7z" "pack() { 7z a -bd -bso0 in.7z tree && mv in.7z in; } && $extract"
    row cpio-newc bsdtar "pack() { bsdtar --format newc -cf in tree; } && $extract"
    row pax-gz "bsdtar gzip" "pack() { bsdtar --format pax -cf - tree | gzip > in; } && $extract"
}

groups=(every_format concatenated nested blocks damaged encrypted hostile_names foreign_names links sparse
        trailing plain deep seeking source_fault consumer_stop bomb reference)
[ "$1" = all ] && set -- "${groups[@]}"
for group in "$@"; do
    declare -F "group_$group" >/dev/null || die "no group $group"
    group_dir=$out/$group
    rm -rf "$group_dir"
    mkdir -p "$group_dir" || die "cannot create $group_dir"
    "group_$group"
done
