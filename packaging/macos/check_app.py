#!/usr/bin/env python3
"""Checks a game's app (NAME.app) built for players' Macs (and its zip), without a Mac.

  check_app.py APP [ZIP] [--forbid PATH]...

- the bundle: Info.plist names the executable and the minimum macOS; the executable (0755), the
  baseline manifest, the game's index page and the icon are where the launcher and Finder look;
- the executable: an arm64 and an x86_64 slice; each uses exactly the libraries that every Mac
  has (libSystem and the system's libcurl); each needs macOS 12; each imports from libcurl only
  functions of curl 7.79.1 (packaging/macos/curl_api.tsv); the arm64 slice carries a code signature
  whose page hashes match its pages (a Mac refuses to run an unsigned arm64 program);
- no path of the build machine (each --forbid PATH) appears in the executable;
- the zip holds the same files with the same permissions.
Prints what it found; exit status 1 with each failure on standard error.
Uses llvm-lipo and llvm-objdump (Debian's llvm packages).
"""
import hashlib
import os
import plistlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import curl_api  # noqa: E402

SYSTEM_LIBRARIES = {"/usr/lib/libSystem.B.dylib", "/usr/lib/libcurl.4.dylib"}
ARCHS = {"arm64", "x86_64"}
failures = []


def fail(text):
    failures.append(text)


def tool(name):
    for candidate in (name, name + "-14", name + "-15", name + "-16"):
        path = shutil.which(candidate)
        if path:
            return path
    sys.exit(f"check_app: {name} is missing (Debian package llvm): run scripts/setup.sh")


def run(*args):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"check_app: {' '.join(args)} failed:\n{r.stderr}")
    return r.stdout


def check_bundle(app):
    contents = os.path.join(app, "Contents")
    try:
        with open(os.path.join(contents, "Info.plist"), "rb") as f:
            plist = plistlib.load(f)
    except (OSError, plistlib.InvalidFileException) as e:
        fail(f"Info.plist: {e}")
        return None
    exe = os.path.join(contents, "MacOS", plist.get("CFBundleExecutable", "?"))
    if not re.fullmatch(r"[a-z][a-z0-9-]{1,38}", str(plist.get("CFBundleExecutable"))):
        fail(f"Info.plist: CFBundleExecutable is {plist.get('CFBundleExecutable')!r}, not a game's id")
    if plist.get("LSMinimumSystemVersion") != curl_api.MINIMUM_MACOS:
        fail(f"Info.plist: LSMinimumSystemVersion is {plist.get('LSMinimumSystemVersion')!r}, "
             f"not {curl_api.MINIMUM_MACOS!r}")
    if not os.path.isfile(exe) or stat.S_IMODE(os.stat(exe).st_mode) != 0o755:
        fail(f"{exe}: missing or not mode 0755")
    for rel in ("Resources/baseline.json", "Resources/game/index.html"):
        if not os.path.isfile(os.path.join(contents, rel)):
            fail(f"{rel}: missing")
    icon = plist.get("CFBundleIconFile")
    if not icon:
        fail("Info.plist: no CFBundleIconFile")
    else:
        path = os.path.join(contents, "Resources", icon if icon.endswith(".icns") else icon + ".icns")
        try:
            with open(path, "rb") as f:
                head = f.read(8)
            if head[:4] != b"icns" or struct.unpack(">I", head[4:])[0] != os.path.getsize(path):
                fail(f"{path}: not an icns file")
        except OSError as e:
            fail(f"icon: {e}")
    print(f"bundle: {plist.get('CFBundleIdentifier')} version {plist.get('CFBundleShortVersionString')}, "
          f"LSMinimumSystemVersion {plist.get('LSMinimumSystemVersion')}, icon {icon}")
    return exe if os.path.isfile(exe) else None


def slices(data):
    """{arch: (offset, size)} of a universal (fat) Mach-O file."""
    magic = struct.unpack(">I", data[:4])[0]
    if magic != 0xCAFEBABE:
        return {}
    names = {0x01000007: "x86_64", 0x0100000C: "arm64"}
    out = {}
    (count,) = struct.unpack(">I", data[4:8])
    for i in range(count):
        cputype, _sub, offset, size, _align = struct.unpack(">iiIII", data[8 + 20 * i: 28 + 20 * i])
        out[names.get(cputype & 0xFFFFFFFF, hex(cputype))] = (offset, size)
    return out


def check_signature(slice_bytes):
    """Verifies the ad hoc signature's page hashes; gives a line of description or None."""
    magic, _cpu, _sub, _ftype, ncmds, _sizecmds, _flags = struct.unpack("<IiiIIII", slice_bytes[:28])
    if magic != 0xFEEDFACF:
        fail("arm64: not a 64-bit Mach-O slice")
        return None
    off = 32
    sig = None
    for _ in range(ncmds):
        cmd, size = struct.unpack("<II", slice_bytes[off:off + 8])
        if cmd == 0x1D:  # LC_CODE_SIGNATURE
            sig = struct.unpack("<II", slice_bytes[off + 8:off + 16])
        off += size
    if sig is None:
        fail("arm64: no code signature (LC_CODE_SIGNATURE)")
        return None
    dataoff, datasize = sig
    blob = slice_bytes[dataoff:dataoff + datasize]
    bmagic, _blen, count = struct.unpack(">III", blob[:12])
    if bmagic != 0xFADE0CC0:
        fail("arm64: the code signature is not an embedded signature")
        return None
    for i in range(count):
        _type, boff = struct.unpack(">II", blob[12 + 8 * i: 20 + 8 * i])
        if struct.unpack(">I", blob[boff:boff + 4])[0] != 0xFADE0C02:  # CodeDirectory
            continue
        (_m, _l, _v, flags, hash_off, ident_off, _nspecial, ncode, code_limit, hash_size, hash_type,
         _plat, page_shift) = struct.unpack(">IIIIIIIIIBBBB", blob[boff:boff + 40])
        if hash_type != 2 or hash_size != 32:
            fail(f"arm64: code directory hash type {hash_type}, not SHA-256")
            return None
        page = 1 << page_shift
        if code_limit != dataoff:
            fail(f"arm64: the signature covers {code_limit} bytes, not the {dataoff} before it")
        bad = 0
        for n in range(ncode):
            want = blob[boff + hash_off + 32 * n: boff + hash_off + 32 * (n + 1)]
            got = hashlib.sha256(slice_bytes[n * page: min((n + 1) * page, code_limit)]).digest()
            bad += want != got
        if ncode != (code_limit + page - 1) // page or bad:
            fail(f"arm64: {bad} of {ncode} page hashes do not match the slice")
            return None
        ident = blob[boff + ident_off:].split(b"\0", 1)[0].decode(errors="replace")
        kind = "ad hoc" if flags & 0x2 else "signed"
        return f"{kind} signature ({ident}), {ncode} page hashes of {page} bytes match"
    fail("arm64: the signature has no code directory")
    return None


def check_executable(exe, forbidden):
    lipo, objdump = tool("llvm-lipo"), tool("llvm-objdump")
    archs = set(run(lipo, "-archs", exe).split())
    print(f"slices: {' '.join(sorted(archs))}")
    if archs != ARCHS:
        fail(f"slices are {sorted(archs)}, not {sorted(ARCHS)}")
    with open(exe, "rb") as f:
        data = f.read()
    where = slices(data)
    for arch in sorted(archs & ARCHS):
        libs = re.findall(r"^\s+(\S+) \(compatibility version", run(objdump, "--macho", f"--arch={arch}", "--dylibs-used", exe),
                          re.M)
        print(f"{arch}: libraries {' '.join(libs)}")
        if set(libs) != SYSTEM_LIBRARIES or len(libs) != len(SYSTEM_LIBRARIES):
            fail(f"{arch}: uses {libs}, not exactly {sorted(SYSTEM_LIBRARIES)}")
        headers = run(objdump, "--macho", f"--arch={arch}", "--private-headers", exe)
        m = re.search(r"cmd LC_BUILD_VERSION.*?\n\s*platform (\S+)\n\s*sdk \S+\n\s*minos (\S+)", headers, re.S)
        if not m:
            m2 = re.search(r"cmd LC_VERSION_MIN_MACOSX.*?\n\s*version (\S+)", headers, re.S)
            minos = m2.group(1) if m2 else None
        else:
            minos = m.group(2) if m.group(1) in ("macos", "1") else None
        print(f"{arch}: minimum macOS {minos}")
        if minos != curl_api.MINIMUM_MACOS:
            fail(f"{arch}: minimum macOS is {minos}, not {curl_api.MINIMUM_MACOS}")
        binds = run(objdump, "--macho", f"--arch={arch}", "--bind", "--lazy-bind", "--weak-bind", exe)
        imported = sorted({m.group(1) for m in re.finditer(r"\slibcurl\s+_?(\S+)\s*$", binds, re.M)})
        print(f"{arch}: {len(imported)} functions from libcurl")
        if not imported:
            fail(f"{arch}: no function imported from libcurl (the bind tables were not read)")
        r = subprocess.run([sys.executable, curl_api.__file__, "imports"], input="\n".join(imported),
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{arch}: {r.stderr.strip()}")
        if arch == "arm64" and arch in where:
            offset, size = where[arch]
            line = check_signature(data[offset:offset + size])
            if line:
                print(f"arm64: {line}")
    found = [p.rstrip("/") for p in forbidden if len(p.rstrip("/")) > 1 and p.rstrip("/").encode() in data]
    for path in found:
        fail(f"the executable holds the build machine's path {path}")
    print(f"build paths: {len(found)} of {len(forbidden)} found")


def check_zip(app, zpath, exe_name):
    base = os.path.dirname(os.path.abspath(app))
    want = {}
    for dirpath, _dirs, files in os.walk(app):
        want[os.path.relpath(dirpath, base) + "/"] = stat.S_IMODE(os.stat(dirpath).st_mode)
        for name in files:
            p = os.path.join(dirpath, name)
            want[os.path.relpath(p, base)] = stat.S_IMODE(os.stat(p).st_mode)
    with zipfile.ZipFile(zpath) as z:
        got = {i.filename: stat.S_IMODE(i.external_attr >> 16) for i in z.infolist()}
        bad = z.testzip()
    if bad:
        fail(f"{zpath}: {bad} is damaged")
    if got != want:
        diff = sorted(set(got.items()) ^ set(want.items()))[:5]
        fail(f"{zpath}: entries or permissions differ from the app: {diff}")
    exe = os.path.basename(app) + "/Contents/MacOS/" + exe_name
    print(f"zip: {len(got)} entries, {exe} mode {oct(got.get(exe, 0))}")


def main(argv):
    args, forbidden = [], []
    it = iter(argv[1:])
    for a in it:
        if a == "--forbid":
            forbidden.append(next(it, ""))
        else:
            args.append(a)
    if not 1 <= len(args) <= 2:
        sys.exit(__doc__)
    exe = check_bundle(args[0])
    if exe:
        check_executable(exe, [p for p in forbidden if p])
    if len(args) == 2:
        check_zip(args[0], args[1], os.path.basename(exe or "?"))
    for f in failures:
        print(f"check_app: {f}", file=sys.stderr)
    print("macOS app check: " + ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
