#!/usr/bin/env python3
"""Build steps for the board's flash images, after linking.

  seal ELF OBJCOPY          writes the image record (magic, length) and the check word
                            (CRC-32 of the image) into an application image's ELF
  checksum ELF OBJCOPY      writes the boot loader's valid-user-code word at 0x14: the
                            two's complement of the sum of the other seven vector words
  board BOOT IMAGE OUT      the first flash: boot loader (.bin) padded to the image base,
                            then the application image (.bin)
  update IMAGE OUT          the card update file: header, then the application image

The layout's figures are read from firmware/boot/image_format.h, where they are defined.
"""
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import zlib

FORMAT_HEADER = pathlib.Path(__file__).resolve().parent.parent / "firmware/boot/image_format.h"


def constants():
    text = FORMAT_HEADER.read_text()
    values = {}
    for name, expr in re.findall(r"constexpr uint32_t (k\w+) = ([^;]+);", text):
        values[name] = eval(expr, {}, dict(values))  # only the header's own arithmetic
    return values


def binary_of(elf, objcopy, section_args=()):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "image.bin"
        subprocess.run([objcopy, *section_args, "-O", "binary", elf, str(out)], check=True)
        return out.read_bytes()


def update_section(elf, objcopy, section, data):
    with tempfile.TemporaryDirectory() as tmp:
        blob = pathlib.Path(tmp) / "section.bin"
        blob.write_bytes(data)
        subprocess.run([objcopy, "--update-section", f"{section}={blob}", elf], check=True)


def seal(elf, objcopy):
    c = constants()
    image = binary_of(elf, objcopy)
    info_at = c["kImageInfoOffset"]
    length = len(image) - 4  # the check word's placeholder ends the image
    if image[info_at:info_at + 8] != bytes(8) or image[length:] != bytes(4):
        sys.exit(f"{elf}: no blank image record or check word to fill in (sealed twice?)")
    if length > c["kImageSpace"] - 4:
        sys.exit(f"{elf}: {length} bytes do not fit the application's flash")
    info = struct.pack("<II", c["kImageMagic"], length)
    update_section(elf, objcopy, ".image_info", info)
    sealed = image[:info_at] + info + image[info_at + 8:length]
    update_section(elf, objcopy, ".image_check", struct.pack("<I", zlib.crc32(sealed)))


def checksum(elf, objcopy):
    vectors = binary_of(elf, objcopy, ["-j", ".vectors"])
    words = list(struct.unpack("<8I", vectors[:32]))
    words[5] = (-sum(words[:5] + words[6:])) & 0xFFFFFFFF
    update_section(elf, objcopy, ".vectors", struct.pack("<8I", *words) + vectors[32:])


def board(boot_bin, image_bin, out):
    c = constants()
    boot = pathlib.Path(boot_bin).read_bytes()
    if len(boot) > c["kImageBase"]:
        sys.exit(f"{boot_bin}: {len(boot)} bytes reach into the application image")
    pad = b"\xff" * (c["kImageBase"] - len(boot))
    pathlib.Path(out).write_bytes(boot + pad + pathlib.Path(image_bin).read_bytes())


def update(image_bin, out):
    c = constants()
    image = pathlib.Path(image_bin).read_bytes()
    header = struct.pack("<IIII", c["kUpdateMagic"], len(image), zlib.crc32(image), 0)
    pathlib.Path(out).write_bytes(header + image)


if __name__ == "__main__":
    commands = {"seal": (seal, 2), "checksum": (checksum, 2), "board": (board, 3), "update": (update, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or len(sys.argv) != commands[sys.argv[1]][1] + 2:
        sys.exit(__doc__)
    commands[sys.argv[1]][0](*sys.argv[2:])
