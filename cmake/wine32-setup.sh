#!/usr/bin/env bash
# Puts a 32-bit Wine that runs on a 64-bit-only kernel into one folder:
#   wine32-setup.sh DIR
#
# This kernel cannot run i386 code, so Debian's i386 Wine runs under
# qemu-i386 (user-mode emulation, from bookworm-backports: bookworm's own
# qemu is far too slow for Wine and crashes), with the amd64 wineserver of the
# same Wine version as its server. Everything comes from Debian's archive
# through a private apt configuration and is unpacked, never installed: the
# system's dpkg database and apt sources are left alone. Afterwards DIR holds
#   apt/      apt's private configuration (its package lists and packages
#             are removed once everything is unpacked)
#   sysroot/  the unpacked i386 packages: Wine, its libraries, a C library
#   host/     qemu-i386 and wineserver64, native amd64 programs
#   ready     written last; names what was set up
# A second run with everything in place returns at once; a run that stopped
# half-way is redone. Needs bash, apt-get, dpkg-deb, ldconfig and flock, all
# on every Debian system, and root (or user namespaces) for ldconfig -r.
set -euo pipefail

die() {
    echo "wine32-setup: $*" >&2
    exit 1
}

[ $# -eq 1 ] || die "usage: wine32-setup.sh DIR"
mkdir -p "$1" || die "cannot create $1"
dir=$(cd "$1" && pwd)

# What the setup looks like; raise it when the layout below changes, so that
# an older setup is redone rather than trusted.
layout=1
suite=bookworm
mirror=http://deb.debian.org/debian
security_mirror=http://deb.debian.org/debian-security
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

sysroot=$dir/sysroot
host=$dir/host

# Everything a run needs, cheap to check.
complete() {
    [ -f "$dir/ready" ] && grep -qx "layout=$layout" "$dir/ready" &&
        [ -x "$host/qemu-i386" ] && [ -x "$host/wineserver64" ] &&
        [ -f "$sysroot/usr/lib/wine/wine" ] && [ -x "$sysroot/usr/lib/wine/wine-preloader" ] &&
        [ -f "$sysroot/etc/ld.so.cache" ]
}

complete && exit 0

# One setup at a time; a run that waited finds the work done.
exec 9>"$dir/setup.lock"
flock -w 1800 9 || die "another setup in $dir has held its lock for half an hour"
complete && exit 0

echo "== setting up an emulated 32-bit Wine in $dir"
rm -f "$dir/ready"
start=$SECONDS

# --- A private apt: its own sources, state, cache and (empty) dpkg status ---
apt_dir=$dir/apt
mkdir -p "$apt_dir/etc/apt.conf.d" "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
    "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/host-debs" "$apt_dir/log"
: >"$apt_dir/status"
cat >"$apt_dir/etc/sources.list" <<EOF
deb [arch=amd64,i386 signed-by=$keyring] $mirror $suite main
deb [arch=amd64,i386 signed-by=$keyring] $mirror $suite-updates main
deb [arch=amd64,i386 signed-by=$keyring] $security_mirror $suite-security main
deb [arch=amd64 signed-by=$keyring] $mirror $suite-backports main
EOF
{
    cat <<EOF
// Written by wine32-setup.sh: nothing of the system's apt configuration is
// read, so its sources, hooks and architectures stay out of this.
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$apt_dir/etc/apt.conf.d";
Dir::Etc::SourceList "$apt_dir/etc/sources.list";
Dir::Etc::SourceParts "$apt_dir/etc/sources.list.d";
Dir::Etc::Preferences "$apt_dir/etc/preferences";
Dir::Etc::PreferencesParts "$apt_dir/etc/preferences.d";
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Log "$apt_dir/log";
APT::Architecture "amd64";
APT::Architectures { "amd64"; "i386"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::Retries "3";
EOF
    # How this machine reaches and trusts the archive (a proxy, a mirror that
    # serves a dated copy) is its own business: carry those settings over.
    for key in Acquire::http::Proxy Acquire::https::Proxy Acquire::Check-Valid-Until Acquire::Check-Date; do
        value=
        eval "$(env -u APT_CONFIG apt-config shell value "$key" 2>/dev/null || true)"
        if [ -n "$value" ]; then printf '%s "%s";\n' "$key" "$value"; fi
    done
} >"$apt_dir/apt.conf"
export APT_CONFIG=$apt_dir/apt.conf
export DEBIAN_FRONTEND=noninteractive

echo "== reading the package lists of $suite, $suite-updates, $suite-security and $suite-backports"
apt-get update -q --error-on=any </dev/null ||
    die "could not fetch Debian's package lists (see apt's messages above)"

version_of() {  # candidate version of a package in the private lists, or nothing
    apt-cache policy "$1" 2>/dev/null | sed -n 's/^  Candidate: //p' | grep -v '^(none)$' || true
}
wine_version=$(version_of wine32:i386)
[ -n "$wine_version" ] || die "the package lists have no wine32:i386"
qemu_version=$(apt-cache madison qemu-user 2>/dev/null | awk -F' [|] ' -v s="$suite-backports" '$3 ~ s {print $2; exit}')
[ -n "$qemu_version" ] || die "$suite-backports has no qemu-user"
echo "== Wine $wine_version (i386), qemu-user $qemu_version"

echo "== fetching wine32:i386 and the packages it depends on"
apt-get install -q -y --download-only "wine32:i386=$wine_version" </dev/null ||
    die "could not fetch wine32:i386 $wine_version and its dependencies"
echo "== fetching wine64 (for its wineserver64) and qemu-user"
(cd "$apt_dir/host-debs" && rm -f ./*.deb &&
    apt-get download -q "wine64:amd64=$wine_version" "qemu-user:amd64=$qemu_version" </dev/null) ||
    die "could not fetch wine64 $wine_version or qemu-user $qemu_version"

# --- Unpack into fresh folders, moved into place only when complete ---
rm -rf "$sysroot.new" "$host.new"
mkdir -p "$sysroot.new" "$host.new"
debs=("$apt_dir"/cache/archives/*_i386.deb "$apt_dir"/cache/archives/libz-mingw-w64_*_all.deb)
echo "== unpacking ${#debs[@]} packages into the sysroot"
printf '%s\0' "${debs[@]}" | xargs -0 -P "$(nproc)" -I{} dpkg-deb -x {} "$sysroot.new" ||
    die "could not unpack the i386 packages"
take() {  # take PACKAGE MEMBER: one program out of a downloaded package into host/
    local deb
    deb=$(echo "$apt_dir"/host-debs/"$1"_*.deb)
    dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./$2" >"$host.new/${2##*/}" ||
        die "$deb has no $2"
    chmod 755 "$host.new/${2##*/}"
}
take qemu-user usr/bin/qemu-i386
take wine64 usr/lib/wine/wineserver64
"$host.new/qemu-i386" --version >/dev/null || die "the unpacked qemu-i386 does not run here"

wine_lib=$sysroot.new/usr/lib/wine
wine_dlls=$sysroot.new/usr/lib/i386-linux-gnu/wine/i386-windows
[ -f "$wine_lib/wine" ] && [ -d "$wine_dlls" ] || die "the unpacked Wine lacks its loader or its DLLs"

# Wine's zlib1.dll is the MinGW build marked as a Wine builtin, as libwine's
# install script makes it.
mingw_zlib=$sysroot.new/usr/i686-w64-mingw32/lib/zlib1.dll
[ -f "$mingw_zlib" ] || die "libz-mingw-w64 has no zlib1.dll"
{
    head -c 64 "$mingw_zlib"
    printf 'Wine builtin DLL'
    printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
    tail -c +97 "$mingw_zlib"
} >"$wine_dlls/zlib1.dll"

# Wine starts every new process by executing the preloader next to its loader
# with the loader as first argument. The host cannot execute i386 code, so
# the preloader is this script: it hands the loader to qemu-i386, which looks
# up the loader's libraries in the sysroot first. WINELOADERNOEXEC keeps the
# loader from executing the preloader again.
cat >"$wine_lib/wine-preloader" <<'EOF'
#!/bin/sh
# Written by wine32-setup.sh: runs the i386 Wine loader given as $1 under qemu-i386.
sysroot=$(cd "$(dirname "$0")/../../.." && pwd)
WINELOADERNOEXEC=1 exec "$sysroot/../host/qemu-i386" -L "$sysroot" "$@"
EOF
# Debian's wineserver wrapper names the system's server; use ours.
cat >"$wine_lib/wineserver" <<'EOF'
#!/bin/sh
# Written by wine32-setup.sh: the amd64 server of the same Wine version.
exec "$(dirname "$0")/../../../../host/wineserver64" "$@"
EOF
chmod 755 "$wine_lib/wine-preloader" "$wine_lib/wineserver"

# The emulated loader reads the sysroot's library cache; without one it would
# read the host's and could pick up the host's own i386 libraries.
echo 'include /etc/ld.so.conf.d/*.conf' >"$sysroot.new/etc/ld.so.conf"
if [ "$(id -u)" -eq 0 ]; then
    ldconfig -r "$sysroot.new"
else
    unshare --map-root-user ldconfig -r "$sysroot.new"
fi || die "could not build the sysroot's library cache (ldconfig -r needs root or user namespaces)"

# Under qemu-i386, the i386 dynamic loader resolves the libraries of Wine's
# loader and of its Unix-side ntdll from the sysroot. (Running Wine itself
# would create a prefix; the runner does that.)
echo "== checking that the emulated loader finds Wine's libraries"
for elf in "$wine_lib/wine" "$sysroot.new/usr/lib/i386-linux-gnu/wine/i386-unix/ntdll.so"; do
    libs=$(timeout 120 "$host.new/qemu-i386" -L "$sysroot.new" "$sysroot.new/lib/ld-linux.so.2" --list "$elf" 2>&1) &&
        ! grep -q 'not found' <<<"$libs" ||
        die "the emulated loader cannot resolve the libraries of ${elf#"$sysroot.new"}: $libs"
done

rm -rf "$sysroot" "$host"
mv "$sysroot.new" "$sysroot"
mv "$host.new" "$host"
# The packages are unpacked: neither they nor the package lists are needed
# any more, and a setup that is redone fetches both again.
rm -rf "$apt_dir/cache" "$apt_dir/state" "$apt_dir/host-debs"
printf 'layout=%s\nwine=%s\nqemu=%s\n' "$layout" "$wine_version" "$qemu_version" >"$dir/ready.new"
mv "$dir/ready.new" "$dir/ready"
echo "== emulated 32-bit Wine ready in $((SECONDS - start)) s"
