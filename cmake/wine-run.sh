#!/bin/sh
# Runs a Windows program under 64-bit Wine in a prefix of the build's own,
# so that nothing outside the build folder is touched.
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]
prefix=$1
shift
# Wine makes the folder of its server's socket under TMPDIR: keep it here too.
mkdir -p "$prefix" "$prefix.tmp" || exit 1
# No Mono or Gecko prompts, no menu entries written to HOME, no debug chatter.
# The locale is pinned: under C.UTF-8 Wine passes any character through and
# its ANSI code page is 1252, which the tests expect.
TMPDIR=$prefix.tmp LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
    exec /usr/lib/wine/wine64 "$@"
