#!/usr/bin/env bash
# Prepares the QEMU guest of the real-driver tests in build-qemu/: Debian's kernel
# (fetched and unpacked, never installed, so /boot stays untouched), the USB serial
# modules it needs, and an initramfs with busybox, the statically linked program, port
# checks and simulator, the firmware files and the guest's /init. Each file is written
# under a name of its own and renamed once whole, so that a run that was interrupted
# leaves nothing a later one would take for done.
#   tests/qemu/prepare.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/deps.sh
. tools/jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${QEMU_PACKAGES[@]}"

out=$PWD/build-qemu
mkdir -p "$out"
at_exit 'rm -rf "$out/kernel.deb.new" "$out/modules.new" "$out/vmlinux.new" "$out/initrd.img.new"'

# The modules the guest loads: USB serial adapters (FTDI over xHCI), and the USB gadget
# that plays a board with native USB (g_serial on dummy_hcd) to the host's cdc-acm.
modules=(usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci
         usb/serial/usbserial usb/serial/ftdi_sio
         ../fs/configfs/configfs usb/gadget/udc/udc-core usb/gadget/libcomposite
         usb/gadget/function/u_serial usb/gadget/function/usb_f_acm usb/gadget/udc/dummy_hcd
         usb/gadget/legacy/g_serial usb/class/cdc-acm)
have_all=1
[ -f "$out/vmlinux" ] || have_all=0
for m in "${modules[@]}"; do [ -f "$out/modules/$(basename "$m").ko" ] || have_all=0; done

if [ $have_all = 0 ]; then
    # The kernel and its modules come from one package, kept here so that a longer list
    # of modules needs no second download.
    if [ ! -f "$out/kernel.deb" ]; then
        echo "Fetching the Debian kernel for the guest"
        package=$(apt-cache depends linux-image-amd64 2>/dev/null |
            awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
        if [ -z "$package" ]; then
            as_root apt-get update -qq
            package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
        fi
        mkdir "$scratch/download"
        (cd "$scratch/download" && apt-get download -q "$package" >/dev/null 2>&1) ||
            { as_root apt-get update -qq &&
                (cd "$scratch/download" && apt-get download -q "$package" >/dev/null 2>&1); }
        mv "$scratch"/download/*.deb "$out/kernel.deb.new"
        mv "$out/kernel.deb.new" "$out/kernel.deb"
    fi
    tmp=$scratch/kernel
    mkdir "$tmp"
    dpkg-deb -x "$out/kernel.deb" "$tmp/x"
    rm -rf "$out/modules.new"
    mkdir -p "$out/modules.new"
    for m in "${modules[@]}"; do
        cp "$tmp"/x/lib/modules/*/kernel/drivers/$m.ko "$out/modules.new/"
    done
    rm -rf "$out/modules"
    mv "$out/modules.new" "$out/modules"
    # The kernel's own ELF image, which QEMU starts directly (PVH): from the compressed
    # one, the emulated processor would first spend four seconds of every boot
    # unpacking itself. Debian's kernel is compressed with xz.
    bzimage=$(echo "$tmp"/x/boot/vmlinuz-*)
    found=0
    for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bzimage" | cut -d: -f1); do
        tail -c +$((offset + 1)) "$bzimage" | xz -dc --single-stream >"$out/vmlinux.new" 2>/dev/null || true
        if [ "$(head -c 4 "$out/vmlinux.new" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
            found=1
            break
        fi
    done
    if [ $found = 0 ]; then
        echo "No xz-compressed ELF image in $bzimage: the guest's kernel cannot be unpacked" >&2
        exit 1
    fi
    mv "$out/vmlinux.new" "$out/vmlinux"
    rm -f "$out/vmlinuz"
fi

echo "Building the guest's programs (static)"
build_tree build-guest -DZENTRAVA_GUEST=ON >/dev/null

# The initramfs again only when something it holds is newer.
inputs=(/bin/busybox tests/qemu/init build-guest/src/zentrava build-guest/tests/qemu/guest_port_check
        build-guest/tools/zentrava-target samples/demo.hex "$out"/modules/*.ko)
if [ -f "$out/initrd.img" ] && [ -z "$(find "${inputs[@]}" -newer "$out/initrd.img")" ]; then
    echo "Guest ready in $out (unchanged)"
    exit 0
fi
root=$scratch/initramfs
mkdir -p "$root/bin" "$root/fw" "$root/lib/modules"
cp /bin/busybox "$root/bin/busybox"
install -m 755 tests/qemu/init "$root/init"
install -s -m 755 build-guest/src/zentrava "$root/zentrava"
install -s -m 755 build-guest/tests/qemu/guest_port_check "$root/guest_port_check"
install -s -m 755 build-guest/tools/zentrava-target "$root/zentrava-target"
cp samples/demo.hex "$root/fw/demo.hex"
cp "$out"/modules/*.ko "$root/lib/modules/"
# Not compressed: the guest would unpack it in emulated code at every boot.
(cd "$root" && find . | cpio -o -H newc --quiet >"$out/initrd.img.new")
mv "$out/initrd.img.new" "$out/initrd.img"
echo "Guest ready in $out"
