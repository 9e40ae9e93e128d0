#!/usr/bin/env python3
"""Zips an app folder so that a Mac unpacks it as it was: zip_app.py APP OUT.zip

Every folder and file under APP, in name order, under the folder's own name, each with its Unix
permissions (the executable stays executable once unpacked by Finder or `ditto -x -k`) and its
modification time. Symbolic links are refused: an app for players holds none. Standard library only.
"""
import os
import stat
import sys
import zipfile


def entries(app):
    base = os.path.dirname(os.path.abspath(app))
    for dirpath, dirnames, filenames in os.walk(app):
        dirnames.sort()
        yield dirpath, os.path.relpath(dirpath, base) + "/"
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            yield path, os.path.relpath(path, base)


def main(argv):
    if len(argv) != 3 or not os.path.isdir(argv[1]):
        sys.exit(__doc__)
    app, out = argv[1], argv[2]
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for path, name in entries(app):
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                sys.exit(f"{path}: a symbolic link; the app must hold plain files")
            info = zipfile.ZipInfo.from_file(path, name)
            info.create_system = 3  # Unix: the high 16 bits of external_attr are the mode
            info.external_attr = (st.st_mode & 0xFFFF) << 16
            if stat.S_ISDIR(st.st_mode):
                info.external_attr |= 0x10
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
