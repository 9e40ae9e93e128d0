#!/usr/bin/env python3
"""Stands in for signing and notarising a macOS app on a Mac, which this machine cannot do.

  macos_sign_standin.py APP.zip OUT.zip

Unpacks the app, changes what a Developer ID signature changes and nothing else: in each slice
of the executable, the code signature's code directory no longer says "ad hoc" (the pages and
their hashes stay, as codesign computes them again over the same code), and the bundle gets its
seal, Contents/_CodeSignature/CodeResources. Then zips it the way `ditto -c -k --keepParent`
does, AppleDouble files under __MACOSX/ included. Prints the new executable's SHA-256.
Standard library only.
"""
import hashlib
import os
import stat
import struct
import sys
import tempfile
import zipfile

FAT, MACHO64 = 0xCAFEBABE, 0xFEEDFACF
LC_CODE_SIGNATURE, SUPER_BLOB, CODE_DIRECTORY, ADHOC = 0x1D, 0xFADE0CC0, 0xFADE0C02, 0x2


def slices(data):
    if struct.unpack_from(">I", data)[0] != FAT:
        return [(0, len(data))]
    (count,) = struct.unpack_from(">I", data, 4)
    return [struct.unpack_from(">II", data, 8 + 20 * i + 8) for i in range(count)]


def unmark_adhoc(data, offset):
    """Clears the ad hoc flag of the code directory of the slice at offset; whether it had one."""
    magic, _cpu, _sub, _type, ncmds = struct.unpack_from("<IiiII", data, offset)
    if magic != MACHO64:
        sys.exit(f"macos_sign_standin: a slice at {offset} is not a 64-bit Mach-O program")
    at = offset + 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == LC_CODE_SIGNATURE:
            sig = offset + struct.unpack_from("<I", data, at + 8)[0]
            if struct.unpack_from(">I", data, sig)[0] != SUPER_BLOB:
                return False
            (count,) = struct.unpack_from(">I", data, sig + 8)
            for i in range(count):
                _slot, blob = struct.unpack_from(">II", data, sig + 12 + 8 * i)
                cd = sig + blob
                if struct.unpack_from(">I", data, cd)[0] == CODE_DIRECTORY:
                    (flags,) = struct.unpack_from(">I", data, cd + 12)
                    struct.pack_into(">I", data, cd + 12, flags & ~ADHOC)
                    return True
        at += size
    return False


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        with zipfile.ZipFile(argv[1]) as z:
            for info in z.infolist():
                z.extract(info, work)
                if info.external_attr >> 16 & 0o7777:
                    os.chmod(os.path.join(work, info.filename), info.external_attr >> 16 & 0o7777)
        (app,) = [n for n in os.listdir(work) if n.endswith(".app")]
        macos = os.path.join(work, app, "Contents", "MacOS")
        (exe,) = [os.path.join(macos, n) for n in os.listdir(macos)]
        with open(exe, "rb") as f:
            data = bytearray(f.read())
        if not any([unmark_adhoc(data, off) for off, _size in slices(data)]):
            sys.exit(f"macos_sign_standin: {exe} carries no code signature to change")
        with open(exe, "wb") as f:
            f.write(data)
        seal = os.path.join(work, app, "Contents", "_CodeSignature")
        os.makedirs(seal, mode=0o755)
        with open(os.path.join(seal, "CodeResources"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict/></plist>\n')
        with zipfile.ZipFile(argv[2], "w", zipfile.ZIP_DEFLATED) as z:
            for dirpath, dirnames, filenames in os.walk(os.path.join(work, app)):
                dirnames.sort()
                for name in [""] + sorted(filenames):
                    path = os.path.join(dirpath, name) if name else dirpath
                    info = zipfile.ZipInfo.from_file(path, os.path.relpath(path, work))
                    info.create_system = 3
                    info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
                    if stat.S_ISDIR(os.stat(path).st_mode):
                        z.writestr(info, b"")
                    else:
                        with open(path, "rb") as f:
                            z.writestr(info, f.read(), zipfile.ZIP_DEFLATED)
            z.writestr(f"__MACOSX/{app}/._Contents", b"\0\x05\x16\x07")
    print(hashlib.sha256(data).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
