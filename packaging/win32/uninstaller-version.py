#!/usr/bin/env python3
"""Gives the uninstaller makensis writes its own version strings.

makensis builds the uninstaller from the setup's own stub, version resource included, so that
Uninstall.exe would call itself the setup. Run by !uninstfinalize (before the uninstaller is
signed), this rewrites the strings that name the setup, in place: each new value is no longer
than the old one and is padded with NULs, so no length or offset in the file changes. Then it
writes the uninstaller's CRC again (CRC-32 of everything after the first 512 bytes, in its last
four bytes), which the uninstaller checks before it runs.

  uninstaller-version.py FILE OLD=NEW [OLD=NEW ...]
"""
import sys
import zlib


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def main(path, pairs):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    stored = int.from_bytes(data[-4:], "little")
    if zlib.crc32(data[512:-4]) != stored:
        sys.exit(f"{path}: no CRC of an NSIS uninstaller at its end")
    for pair in pairs:
        old, new = pair.split("=", 1)
        old_bytes, new_bytes = utf16z(old), utf16z(new)
        if len(new_bytes) > len(old_bytes):
            sys.exit(f"{path}: '{new}' is longer than '{old}'")
        at = data.find(old_bytes)
        if at < 0 or data.find(old_bytes, at + 1) >= 0:
            sys.exit(f"{path}: '{old}' is not in the version resource exactly once")
        data[at:at + len(old_bytes)] = new_bytes.ljust(len(old_bytes), b"\0")
    data[-4:] = zlib.crc32(data[512:-4]).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
