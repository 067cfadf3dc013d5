#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into fuzz/corpus/. Run from the project root after a
build (it uses build/default/cli/tamblin and mkfs.fat); the seeds are kept in the tree."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
TAMBLIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/default/cli/tamblin")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def volume_size_suffix(sectors):
    # FuzzedDataProvider reads the size from the input's end: last byte most significant.
    n = sectors - 1
    return bytes([n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF])


def fat_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        for sectors in (2880, 40000, 300000):
            image = os.path.join(tmp, "meta.img")
            subprocess.run([TAMBLIN, "fat", "build", "--sectors", str(sectors), "--label", "SEED",
                            "-o", image], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            data = open(image, "rb").read()
            write("fat_volume_fuzz", "tamblin-%d" % sectors, data + volume_size_suffix(sectors))
        image = os.path.join(tmp, "mkfs.img")
        subprocess.run(["mkfs.fat", "-C", "-n", "MKFS", image, "1024"], check=True,
                       stdout=subprocess.DEVNULL)
        data = open(image, "rb").read()
        write("fat_volume_fuzz", "mkfs-fat12", data[:64 * 512] + volume_size_suffix(2048))


def path_seeds():
    paths = [
        r"\\?\usbstor#disk&ven_tamblin&prod_flash_disk&rev_1.1a#2026121200000003&0#"
        r"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
        r"\\?\usbstor#cdrom&ven_tamblin&prod_cd&rev_1.0a#0123&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
        "#&#",
    ]
    for i, p in enumerate(paths):
        write("device_path_fuzz", "path%d" % i, p.encode())


def misc_seeds():
    write("settings_fuzz", "zeros", bytes(64))
    write("settings_fuzz", "names", "固件 flash \xff MainFlashId ECDA1095 ".encode("utf-8") * 4)
    write("drive_commands_fuzz", "zeros", bytes(64))
    write("drive_commands_fuzz", "counting", bytes(range(256)))
    write("drive_boot_fuzz", "intact", b"")
    write("drive_boot_fuzz", "config", bytes([0, 0, 1, 0x55, 0xAA, 30, 0x11, 0x88]))


def recovery_seeds():
    # FuzzedDataProvider takes its numbers from the input's end, its patch bytes from the
    # front: `tail` lists the numbers in the order the harness asks for them.
    def seed(tail, front=b""):
        return front + bytes(reversed(tail))
    header = lambda flash2: [flash2, 1, 1] + [0] * 8  # whole type and bitmap, no bad blocks
    write("recovery_fuzz", "intact", seed(header(0)))
    write("recovery_fuzz", "intact-two-areas", seed(header(1)))
    # One patch: block, record sector (bool, which), offset (two bytes), length, then bytes.
    patches = [
        ("block-list", 0, 1, 0, [1], b"\x00\x03\x00\x04"),        # SYSINFO moved to block 3
        ("sysinfo-count", 2, 1, 2, [0], b"\xff\xf0"),             # logical count beyond the drive
        ("mapping-table", 4, 1, 0, [0], b"\x00\x09" * 8),         # bad block 9 named as mapped
        ("empty-blocks", 4, 1, 2, [2], b"\x01\x00" * 8),          # empty blocks beyond the drive
    ]
    for name, block, is_record, which, offset, data in patches:
        tail = header(0) + [block, is_record, which] + [0] * (2 - len(offset)) + offset
        tail.append(len(data) - 1)
        write("recovery_fuzz", name, seed(tail, data))


def folder_size_seeds():
    # Names come from the front (each ends at a backslash and one more byte), the rest
    # from the end: per node its folder, the node it refers to, its kind, then its details.
    names = b"a\\xb\\xc\\x"
    # A folder "a" with a 16-byte file "b"; then "a" listable but not searchable (0400).
    write("folder_size_fuzz", "unsearchable",
          names + bytes(reversed([0, 1, 0, 1, 1, 0x00, 0x10, 0, 1, 6, 3])))
    # A folder, a 4 GiB + 1 file in it, a link to the root (a loop), a dangling link.
    write("folder_size_fuzz", "wrap-and-links",
          names + b"d\\x" + bytes(reversed([0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1,
                                             0, 0, 2, 0, 2, 3])))
    write("folder_size_fuzz", "empty", b"")


if __name__ == "__main__":
    fat_seeds()
    path_seeds()
    misc_seeds()
    recovery_seeds()
    folder_size_seeds()
