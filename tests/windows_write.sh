#!/usr/bin/env bash
# sealforge.exe under Wine over what Wine shows a Windows program only in
# part, set up and checked from the Linux side, as root: a symbolic link to
# a file in another folder (the file is written, the link stays), another
# user's private file and a file with an ACL entry (their owner, group,
# mode and ACL kept), a small file with a second link (written in place,
# both names one file), a dangling link (the file it names is made).
#
#   windows_write.sh SEALFORGE_EXE RUNNER [RUNNER_ARGUMENT...]
#
# RUNNER runs a Windows program (cmake/wine-run.sh PREFIX, or
# cmake/wine32-run.sh DIR). Exits 77 (skipped) when not root, unless
# SEALFORGE_REQUIRE_PRIVILEGED is set; 1 when a row fails.
set -u
exe=$(realpath "$1")
runner=("$(realpath "$2")" "${@:3}")
if [ "$(id -u)" != 0 ]; then
    echo "not root: no other users' files"
    [ -n "${SEALFORGE_REQUIRE_PRIVILEGED:-}" ] && exit 1
    exit 77
fi
for tool in setfacl getfacl; do
    command -v "$tool" >/dev/null || { echo "$tool not found (apt-get install acl)"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rows=0 failed_rows=0 row_failed=0
fail() {
    echo "FAIL: $row: $*"
    row_failed=1
}

# Ends the row before, and starts one in a fresh work folder.
begin() {
    failed_rows=$((failed_rows + row_failed))
    rows=$((rows + 1)) row_failed=0 row=${1:-}
    rm -rf "$scratch/work" && mkdir "$scratch/work" && cd "$scratch/work" || exit 1
}

# Runs sealforge.exe PATH ID in the work folder: status 1 and Done expected.
run() {
    status=0
    "${runner[@]}" "$exe" "$1" "$2" >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq 1 ] || fail "status $status: $(cat "$scratch/err")"
    grep -q '^Done' "$scratch/out" || fail "no Done: $(cat "$scratch/out")"
}

# FILE holds the whole marker for ID: 1428 bytes, the record at 1166.
expect_marker() {
    [ "$(stat -c %s "$1")" = 1428 ] || fail "$1 is $(stat -c %s "$1") bytes long"
    tail -c +1167 "$1" | head -c $((15 + ${#2})) | cmp -s - <(printf 'QELMLIB_MAGIC\0%s\0' "$2") ||
        fail "$1 lacks the marker of $2"
}

expect() {  # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

begin symlink_to_a_file_in_another_folder
mkdir a b
printf old >b/real.tqv
chown 4001:4002 b/real.tqv
chmod 640 b/real.tqv
ln -s ../b/real.tqv a/link.tqv
run a/link.tqv linked
expect "the link" "../b/real.tqv" "$(readlink a/link.tqv)"
expect_marker b/real.tqv linked
expect "owner, group and mode" "4001:4002 640" "$(stat -c '%u:%g %a' b/real.tqv)"
expect "names" "$(printf 'link.tqv\nreal.tqv')" "$(ls -A a b | grep -v '^[ab]:$' | grep .)"

begin another_users_private_file
printf old >m.tqv
chown 4002:4003 m.tqv
chmod 600 m.tqv
run m.tqv private
expect_marker m.tqv private
expect "owner, group and mode" "4002:4003 600" "$(stat -c '%u:%g %a' m.tqv)"
expect "names" "m.tqv" "$(ls -A)"

begin file_with_an_acl_entry
printf old >m.tqv
chmod 640 m.tqv
setfacl -m u:4004:rw m.tqv
acl=$(getfacl -n -p m.tqv)
run m.tqv acl
expect_marker m.tqv acl
expect "ACL" "$acl" "$(getfacl -n -p m.tqv)"

begin small_file_with_a_second_link
printf small >m.tqv
ln m.tqv other.tqv
run m.tqv linked
expect_marker m.tqv linked
expect "links" "2" "$(stat -c %h m.tqv)"
expect "one file" "$(stat -c %i m.tqv)" "$(stat -c %i other.tqv)"
expect "names" "$(printf 'm.tqv\nother.tqv')" "$(ls -A)"

begin dangling_link
ln -s made.tqv dangling.tqv
run dangling.tqv made
expect "the link" "made.tqv" "$(readlink dangling.tqv)"
expect_marker made.tqv made
expect "names" "$(printf 'dangling.tqv\nmade.tqv')" "$(ls -A)"

begin  # ends the last row
rows=$((rows - 1))
echo "$((rows - failed_rows)) passed, $failed_rows failed"
[ "$failed_rows" -eq 0 ]
