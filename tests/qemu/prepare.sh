#!/usr/bin/env bash
# Prepares the QEMU guest of the real-driver tests in build-qemu/: Debian's kernel
# (fetched and unpacked, never installed, so /boot stays untouched), the USB serial
# modules it needs, and an initramfs with busybox, the statically linked program and
# port checks, the firmware files and the guest's /init.
#   tests/qemu/prepare.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${QEMU_PACKAGES[@]}"

out=$PWD/build-qemu
mkdir -p "$out"

if [ ! -f "$out/vmlinuz" ]; then
    echo "Fetching the Debian kernel for the guest"
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    if [ -z "$package" ]; then
        as_root apt-get update -qq
        package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    fi
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download -q "$package" >/dev/null 2>&1) ||
        { as_root apt-get update -qq && (cd "$tmp" && apt-get download -q "$package" >/dev/null 2>&1); }
    dpkg-deb -x "$tmp"/*.deb "$tmp/x"
    mkdir -p "$out/modules"
    for m in usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci \
             usb/serial/usbserial usb/serial/ftdi_sio; do
        cp "$tmp"/x/lib/modules/*/kernel/drivers/$m.ko "$out/modules/"
    done
    cp "$tmp"/x/boot/vmlinuz-* "$out/vmlinuz.new"
    mv "$out/vmlinuz.new" "$out/vmlinuz"
    rm -rf "$tmp"
fi

echo "Building the guest's programs (static)"
build_tree build-guest -DZENTRAVA_GUEST=ON >/dev/null

root=$(mktemp -d)
mkdir -p "$root/bin" "$root/fw" "$root/lib/modules"
cp /bin/busybox "$root/bin/busybox"
install -m 755 tests/qemu/init "$root/init"
install -s -m 755 build-guest/src/zentrava "$root/zentrava"
install -s -m 755 build-guest/tests/qemu/guest_port_check "$root/guest_port_check"
cp samples/demo.hex "$root/fw/demo.hex"
cp "$out"/modules/*.ko "$root/lib/modules/"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$out/initrd.img.new")
mv "$out/initrd.img.new" "$out/initrd.img"
rm -rf "$root"
echo "Guest ready in $out"
