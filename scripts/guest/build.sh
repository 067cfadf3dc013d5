#!/usr/bin/env bash
# Builds a small Linux guest for QEMU from Debian's packages: the kernel and the modules of
# linux-image-amd64, busybox-static, udev, the libraries these and tamblin need, and our
# tamblin. Out: OUT/vmlinuz and OUT/initrd.gz (a newc cpio). Packages are kept in OUT/debs,
# so a second build needs no network.
#
# usage: scripts/guest/build.sh OUT TAMBLIN_BINARY
set -euo pipefail
out=$(realpath -m "$1")
tamblin=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
debs=$out/debs
root=$out/root
mkdir -p "$debs"

download() {  # packages not yet in $debs
  local want=()
  for p in "$@"; do
    compgen -G "$debs/${p}_*.deb" >/dev/null || want+=("$p")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  echo "guest: downloading ${want[*]}"
  # apt runs the download as _apt, which must be able to write here.
  (cd "$debs" && chmod 0777 . && apt-get download -q "${want[@]}" >/dev/null)
}

kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kernel_pkg" ] || { echo "guest: no kernel package behind linux-image-amd64" >&2; exit 1; }
download "$kernel_pkg" busybox-static udev

rm -rf "$root" "$out/kernel"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,etc,proc,sys,dev,run,tmp,guest} "$out/kernel"
dpkg-deb -x "$debs/${kernel_pkg}"_*.deb "$out/kernel"
dpkg-deb -x "$debs"/busybox-static_*.deb "$root"
dpkg-deb -x "$debs"/udev_*.deb "$root"
install -m 0755 "$tamblin" "$root/usr/bin/tamblin"
strip --strip-debug "$root/usr/bin/tamblin"

# The shared libraries of udev and tamblin, each from the Debian package that holds it on
# this (Debian) host, fetched and unpacked like the rest.
# tamblin loads some only when it uses them (libusb for the reset, SQLite for the records):
# those, and what they need, go in too.
loaded=()
for soname in libusb-1.0.so.0 libsqlite3.so.0; do
  # awk reads to the end: leaving early would kill ldconfig with SIGPIPE under pipefail.
  path=$(ldconfig -p | awk -v l="$soname" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [ -n "$path" ] || { echo "guest: $soname is not installed" >&2; exit 1; }
  loaded+=("$path")
done
libs=$( (ldd "$root/bin/udevadm"; ldd "$tamblin"
         for path in "${loaded[@]}"; do printf '\t%s => %s (0)\n' "$path" "$path"; ldd "$path"; done) |
       awk '/=> \// {print $3} /^\t\/lib64/ {print $1}' | sort -u)
pkgs=()
for lib in $libs; do
  real=$(realpath "$lib")
  pkg=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || true)
  pkg=${pkg%%:*}
  [ -n "$pkg" ] || { echo "guest: no package holds $lib" >&2; exit 1; }
  pkgs+=("$pkg")
done
mapfile -t pkgs < <(printf '%s\n' "${pkgs[@]}" | sort -u)
download "${pkgs[@]}"
for p in "${pkgs[@]}"; do dpkg-deb -x "$debs/${p}"_*.deb "$root"; done
# Debian 12 keeps /lib as a link into /usr on installed systems; packages still ship /lib.
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || ln -sf /lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/lib64/"

# Kernel modules: USB (EHCI), usb-storage, sd, sg, sr, virtio disks (block and SCSI), FAT (a
# test mounts a zone as an operator might), with what they depend on.
kver=$(ls "$out/kernel/lib/modules")
moddir=lib/modules/$kver
depmod -b "$out/kernel" "$kver"  # the package leaves the index to the installing system
mkdir -p "$root/$moddir"
cp "$out/kernel/$moddir"/modules.{dep,dep.bin,alias,alias.bin,softdep,symbols,symbols.bin,builtin,builtin.bin,order} \
  "$root/$moddir/" 2>/dev/null || true
wanted="ehci-pci usb-storage sd_mod sg sr_mod virtio_blk virtio_pci virtio_scsi vfat nls_cp437 nls_ascii nls_utf8"
files=""
for m in $wanted; do
  line=$(grep -E "/${m//[-_]/[-_]}\.ko(\.[a-z]+)?:" "$out/kernel/$moddir/modules.dep" || true)
  [ -n "$line" ] || { echo "guest: the kernel has no module $m" >&2; exit 1; }
  files="$files ${line/:/}"
done
for f in $(echo "$files" | tr ' ' '\n' | sort -u); do
  mkdir -p "$root/$moddir/$(dirname "$f")"
  cp "$out/kernel/$moddir/$f" "$root/$moddir/$f"
done
echo "$wanted" >"$root/etc/guest-modules"
cp "$out/kernel/boot/vmlinuz-$kver" "$out/vmlinuz"

rm -rf "$root"/usr/share/{doc,man,locale,info,lintian,bug}
ln -sf busybox "$root/bin/sh"
install -m 0755 "$here/init" "$root/init"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$out/initrd.gz"
echo "guest: kernel $kver, initramfs $(du -h "$out/initrd.gz" | cut -f1)"
