#!/usr/bin/env python3
"""Tests of the macOS build's helpers: the libcurl name check, the icon writer, the app zipper."""
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import curl_api  # noqa: E402
import icns  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args, stdin=""):
    return subprocess.run([sys.executable, *args], input=stdin, capture_output=True, text=True)


class CurlNames(unittest.TestCase):
    def check(self, code):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "client.cpp"), "w") as f:
                f.write(code)
            return run(os.path.join(HERE, "curl_api.py"), "sources", d)

    def test_table(self):
        cases = [
            # (source, passes, a text the complaint holds)
            ("curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP);", True, ""),
            ("curl_url_strerror(rc);", False, "curl_url_strerror came in curl 7.80.0, after 7.79.1"),
            ("curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, \"http\");", False, "CURLOPT_PROTOCOLS_STR came in curl 7.85.0"),
            ("curl_easy_setopt(h, CURLOPT_FRESH_IDEA, 1L);", False, "CURLOPT_FRESH_IDEA is not in"),
            ("// curl_url_strerror came later\n/* CURLOPT_PROTOCOLS_STR too */ int x;", True, ""),
            ("const char* s = \"curl_url_strerror\"; char c = 'x';", True, ""),
            ("auto n = 1'000; curl_url_strerror(rc);", False, "curl_url_strerror came in"),
            ("auto r = R\"(curl_url_strerror)\"; int y;", True, ""),
        ]
        for code, passes, text in cases:
            r = self.check(code)
            self.assertEqual(r.returncode == 0, passes, f"{code!r}: {r.stderr}")
            self.assertIn(text, r.stderr, code)

    def test_tests_are_not_shipped(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "client_test.cpp"), "w") as f:
                f.write("curl_url_strerror(rc);")
            self.assertEqual(run(os.path.join(HERE, "curl_api.py"), "sources", d).returncode, 0)

    def test_imports(self):
        ok = run(os.path.join(HERE, "curl_api.py"), "imports", stdin="_curl_easy_init\ncurl_multi_poll\n")
        self.assertEqual(ok.returncode, 0, ok.stderr)
        bad = run(os.path.join(HERE, "curl_api.py"), "imports", stdin="_curl_easy_init\n_curl_url_strerror\n")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("curl_url_strerror", bad.stderr)
        self.assertEqual(run(os.path.join(HERE, "curl_api.py"), "imports", stdin="").returncode, 1)

    def test_stub_names_only_functions_of_the_minimum(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "libcurl.tbd")
            self.assertEqual(run(os.path.join(HERE, "curl_api.py"), "stub", out).returncode, 0)
            text = read(out).decode()
        self.assertIn("install-name:    '/usr/lib/libcurl.4.dylib'", text)
        self.assertIn("_curl_multi_wakeup", text)
        self.assertNotIn("CURLOPT", text)
        self.assertNotIn("_curl_url_strerror", text)
        table = curl_api.load_table()
        functions = [k for k, (kind, v) in table.items()
                     if kind == "function" and curl_api.version(v) <= curl_api.version(curl_api.MINIMUM_CURL)]
        self.assertEqual(text.count("_curl_"), len(functions))


class Icon(unittest.TestCase):
    def entries(self, data):
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        out, off = {}, 8
        while off < len(data):
            kind, size = data[off:off + 4], struct.unpack(">I", data[off + 4:off + 8])[0]
            out[kind] = data[off + 8:off + size]
            off += size
        self.assertEqual(off, len(data))
        return out

    def test_drawn_icon_has_every_slot_up_to_512(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([sys.executable, os.path.join(HERE, "icns.py"), os.path.join(d, "a.icns")], check=True)
            e = self.entries(read(os.path.join(d, "a.icns")))
        for size in icns.DRAWN_SIZES:
            for slot in icns.SLOTS[size]:
                self.assertEqual(icns.png_size(e[slot]), (size, size), slot)

    def test_given_images_by_size_and_a_wrong_size_refused(self):
        with tempfile.TemporaryDirectory() as d:
            for size in (16, 1024, 20):
                with open(os.path.join(d, f"{size}.png"), "wb") as f:
                    f.write(icns.png_bytes(size, lambda x, y: (1, 2, 3, 255)))
            out = os.path.join(d, "b.icns")
            r = run(os.path.join(HERE, "icns.py"), out, os.path.join(d, "16.png"), os.path.join(d, "1024.png"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(self.entries(read(out))), [b"ic10", b"icp4"])
            r = run(os.path.join(HERE, "icns.py"), out, os.path.join(d, "20.png"))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("20x20", r.stderr)


class AppZip(unittest.TestCase):
    def test_permissions_and_names_kept(self):
        with tempfile.TemporaryDirectory() as d:
            app = os.path.join(d, "Tamblewick.app")
            os.makedirs(os.path.join(app, "Contents/MacOS"))
            os.makedirs(os.path.join(app, "Contents/Resources/game"))
            files = {"Contents/MacOS/tamblewick": 0o755, "Contents/Resources/game/a b.html": 0o644,
                     "Contents/Info.plist": 0o644}
            for rel, mode in files.items():
                with open(os.path.join(app, rel), "wb") as f:
                    f.write(rel.encode() * 100)
                os.chmod(os.path.join(app, rel), mode)
            out = os.path.join(d, "app.zip")
            r = run(os.path.join(HERE, "zip_app.py"), app, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with zipfile.ZipFile(out) as z:
                got = {i.filename: (i.external_attr >> 16, i.create_system) for i in z.infolist()}
                self.assertEqual(z.read("Tamblewick.app/Contents/MacOS/tamblewick"), b"Contents/MacOS/tamblewick" * 100)
            for rel, mode in files.items():
                self.assertEqual(got["Tamblewick.app/" + rel], (stat.S_IFREG | mode, 3), rel)
            self.assertTrue(stat.S_ISDIR(got["Tamblewick.app/Contents/MacOS/"][0]))
            # Unpacked by Info-ZIP's unzip, which applies the stored modes as a Mac's tools do.
            if subprocess.run(["sh", "-c", "command -v unzip"], capture_output=True).returncode == 0:
                subprocess.run(["unzip", "-q", out, "-d", os.path.join(d, "x")], check=True)
                mode = os.stat(os.path.join(d, "x/Tamblewick.app/Contents/MacOS/tamblewick")).st_mode
                self.assertEqual(stat.S_IMODE(mode), 0o755)

    def test_symbolic_link_refused(self):
        with tempfile.TemporaryDirectory() as d:
            app = os.path.join(d, "Tamblewick.app")
            os.makedirs(app)
            os.symlink("/etc/passwd", os.path.join(app, "link"))
            r = run(os.path.join(HERE, "zip_app.py"), app, os.path.join(d, "app.zip"))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("symbolic link", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "app.zip")))


if __name__ == "__main__":
    unittest.main()
