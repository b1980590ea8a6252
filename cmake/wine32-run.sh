#!/bin/sh
# Runs a 32-bit Windows console program under 32-bit Wine, emulated by
# qemu-i386, with everything (Wine, its prefix, its HOME) inside one folder:
#   wine32-run.sh DIR PROGRAM [ARGUMENT...]
# DIR is set up by wine32-setup.sh on first use (its output goes to
# DIR/log/setup.log); Wine's own messages go to DIR/log/wine.log. The
# program's standard input, output, error and exit status are passed
# through; 125 means the runner itself failed, 124 that the program ran
# longer than SEALFORGE_WINE32_TIMEOUT seconds (default 1200).
#
# Arguments reach the program as Unicode decoded from UTF-8: the runner uses
# the C.UTF-8 locale whatever the caller's, so Wine's code pages are the same
# on every machine (ANSI 1252, OEM 437).
#
# Wine's server and the system processes it starts (services.exe and the
# like) keep the standard error of the process that started them. Were that a
# test program, whoever reads its output (CTest) would wait for them too. So
# the runner starts the server itself, with its output going to a log, and
# makes the first program of the server's session a throw-away one whose
# output goes to the log as well. The server then stays for
# SEALFORGE_WINE32_LINGER seconds (default 30) after the last program ended,
# so that the next run finds it warm, and exits by itself.
set -u

here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "wine32-run.sh: $*" >&2
    exit 125
}

[ $# -ge 2 ] || fail "usage: wine32-run.sh DIR PROGRAM [ARGUMENT...]"
mkdir -p "$1/log" || fail "cannot create $1/log"
dir=$(cd "$1" && pwd)
shift
log=$dir/log
timeout=${SEALFORGE_WINE32_TIMEOUT:-1200}
linger=${SEALFORGE_WINE32_LINGER:-30}

sysroot=$dir/sysroot
qemu=$dir/host/qemu-i386
wineserver=$dir/host/wineserver64
loader=$sysroot/usr/lib/wine/wine

# The setup checks more, but costs a bash start: run it when it has work.
if [ ! -f "$dir/ready" ] || [ ! -x "$qemu" ] || [ ! -x "$wineserver" ] || [ ! -f "$loader" ]; then
    setup_log=$log/setup.$$.log
    if ! "$here/wine32-setup.sh" "$dir" </dev/null >"$setup_log" 2>&1; then
        tail -n 25 "$setup_log" >&2
        fail "could not set up the emulated 32-bit Wine in $dir (whole log: $setup_log)"
    fi
    # A run that waited for another's setup has an empty log.
    if [ -s "$setup_log" ]; then mv -f "$setup_log" "$log/setup.log"; else rm -f "$setup_log"; fi
fi

# Nothing of the caller's Wine or display settings. HOME stays inside DIR,
# since the prefix's user folders link to it, and so does TMPDIR, where this
# Wine makes the folder of its server's socket.
unset WINELOADER WINESERVER WINEDLLPATH DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$dir/prefix" WINEARCH=win32 WINEDEBUG=-all WINELOADERNOEXEC=1 \
    HOME="$dir/home" TMPDIR="$dir/tmp" LC_ALL=C.UTF-8
# No Mono or Gecko prompts, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$HOME" "$TMPDIR" || fail "cannot create $HOME or $TMPDIR"

# Creating the prefix and starting the server are done by one run at a time;
# the programs themselves run side by side.
exec 9>"$dir/prefix.lock"
flock -w 1800 9 || fail "the prefix lock $dir/prefix.lock was held for half an hour"

# A prefix is made for one setup; a new setup gets a new prefix.
if ! cmp -s "$dir/ready" "$WINEPREFIX/.made-for"; then
    started=$(date +%s)
    echo "== $(date '+%F %T') creating the prefix" >>"$log/wine.log"
    rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX" || fail "cannot create $WINEPREFIX"
    timeout 900 "$qemu" -L "$sysroot" "$loader" wineboot.exe --init </dev/null >>"$log/wine.log" 2>&1 9>&- ||
        fail "Wine could not create its prefix $WINEPREFIX (see $log/wine.log)"
    # The server writes the registry to the prefix when it exits.
    timeout 300 "$wineserver" -w </dev/null >>"$log/wine.log" 2>&1 9>&- ||
        fail "Wine's server did not finish after creating $WINEPREFIX"
    cp "$dir/ready" "$WINEPREFIX/.made-for" || fail "cannot write to $WINEPREFIX"
    echo "== prefix created in $(($(date +%s) - started)) s" >>"$log/wine.log"
fi

# Status 2: a server for this prefix is running already.
"$wineserver" -p"$linger" </dev/null >>"$log/wine.log" 2>&1 9>&-
case $? in
0)
    echo "== $(date '+%F %T') server started; starting its session" >>"$log/wine.log"
    timeout 300 "$qemu" -L "$sysroot" "$loader" cmd.exe /c exit 0 </dev/null >>"$log/wine.log" 2>&1 9>&- ||
        fail "Wine's session did not start (see $log/wine.log)"
    ;;
2) ;;
*) fail "Wine's server did not start (see $log/wine.log)" ;;
esac
flock -u 9
exec 9>&-

exec timeout --foreground -k 10 "$timeout" "$qemu" -L "$sysroot" "$loader" "$@"
