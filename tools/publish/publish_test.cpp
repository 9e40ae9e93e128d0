// The publisher's tool, run as players' publishers run it: the real executable as a child
// process, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "base/sha256.h"
#include "manifest/manifest.h"
#include "tools/publish/signing_key.h"
#include "base/executable_format.h"
#include "testing/child_process.h"
#include "testing/executable_fixtures.h"
#include "testing/files.h"
#include "testing/pipe_unblocker.h"
#include "testing/update_site.h"

namespace tw {
namespace {

using testing::Outcome;
using testing::slurp;
using testing::TempDir;
using testing::writeFile;

const std::string exe = TAMBLE_PUBLISH_EXE;

Outcome publish(std::vector<std::string> args) {
  args.insert(args.begin(), exe);
  return testing::runProgram(args);
}

std::string describe(const Outcome& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// A small game: an index page and a script in a folder.
void smallGame(const std::string& dir) {
  writeFile(dir + "/index.html", "<!doctype html><title>Verdane</title><script src=js/game.js></script>");
  writeFile(dir + "/js/game.js", "console.log('leaf');\n");
}

// keygen, with its printed public key text.
std::string keygen(const std::string& path) {
  auto r = publish({"keygen", path});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  if (r.out.size() != 45 || r.out.back() != '\n') ADD_FAILURE() << "public key text: " << r.out;
  return r.out.substr(0, 44);
}

TEST(Publish, KeySignsWhatTheLauncherAndOpensslAccept) {
  TempDir t;
  const std::string key = t / "key.pem";
  const std::string pub = keygen(key);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = slurp(key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;

  // Never replaced.
  auto again = publish({"keygen", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tamblewick-publish: " + key + ": already exists; not overwriting it\n");
  EXPECT_EQ(slurp(key), pem);

  // openssl reads the key and derives the same public key.
  auto der = testing::runProgram({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", t / "pub.der"});
  ASSERT_EQ(der.status, 0) << describe(der);
  std::string derBytes = slurp(t / "pub.der");
  ASSERT_EQ(derBytes.size(), 44u);
  EXPECT_EQ(encodeBase64(derBytes.substr(12)), pub);
  auto pubkey = publish({"pubkey", key});
  EXPECT_EQ(pubkey.out, pub + "\n");

  const std::string game = t / "game";
  smallGame(game);
  auto m = publish({"manifest", game, "--version", "3", "--name", "Démo 3", "-o", t / "manifest.json"});
  ASSERT_EQ(m.status, 0) << describe(m);
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "");
  auto s = publish({"sign", key, t / "manifest.json"});
  ASSERT_EQ(s.status, 0) << describe(s);
  EXPECT_EQ(s.out + s.err, "");
  std::string sig = slurp(t / "manifest.json.sig");
  ASSERT_EQ(sig.size(), 89u);
  EXPECT_EQ(sig.substr(86), "==\n");

  auto v = publish({"verify", pub, t / "manifest.json"});
  EXPECT_EQ(v.status, 0) << describe(v);
  EXPECT_EQ(v.out, "version 3\nname Démo 3\nfiles 2\n");
  EXPECT_EQ(v.err, "");

  // The launcher's start-up checks: signature first, then the manifest.
  std::string bytes = slurp(t / "manifest.json");
  EXPECT_TRUE(verifyManifest(bytes, sig, pub).ok());
  auto parsed = parseManifest(bytes);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ((*parsed)->Files[0].P, "index.html");
  EXPECT_EQ((*parsed)->Files[1].H, sha256Hex("console.log('leaf');\n"));

  // openssl verifies the raw Ed25519 signature over the file's bytes.
  ASSERT_EQ(testing::runProgram({"openssl", "pkey", "-in", key, "-pubout", "-out", t / "pub.pem"}).status, 0);
  auto raw = decodeBase64(sig.substr(0, 88));
  ASSERT_TRUE(raw);
  writeFile(t / "sig.bin", *raw);
  auto ok = testing::runProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", t / "pub.pem", "-rawin", "-in",
                               t / "manifest.json", "-sigfile", t / "sig.bin"});
  EXPECT_EQ(ok.status, 0) << describe(ok);
  writeFile(t / "changed.json", bytes.substr(0, bytes.size() - 1) + " ");
  auto bad = testing::runProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", t / "pub.pem", "-rawin", "-in",
                                t / "changed.json", "-sigfile", t / "sig.bin"});
  EXPECT_NE(bad.status, 0) << describe(bad);
}

TEST(Publish, SignsWithAKeyThatOpensslMade) {
  TempDir t;
  auto gen = testing::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", t / "k.pem"});
  ASSERT_EQ(gen.status, 0) << describe(gen);
  auto pub = publish({"pubkey", t / "k.pem"});
  ASSERT_EQ(pub.status, 0) << describe(pub);
  smallGame(t / "game");
  ASSERT_EQ(publish({"manifest", t / "game", "--version", "1", "-o", t / "m.json"}).status, 0);
  ASSERT_EQ(publish({"sign", t / "k.pem", t / "m.json", "-o", t / "other.sig"}).status, 0);
  auto v = publish({"verify", pub.out.substr(0, 44), t / "m.json", t / "other.sig"});
  EXPECT_EQ(v.status, 0) << describe(v);

  // Any other kind of key is refused by name.
  ASSERT_EQ(testing::runProgram({"openssl", "genpkey", "-algorithm", "ed448", "-out", t / "448.pem"}).status, 0);
  auto wrongKind = publish({"sign", t / "448.pem", t / "m.json"});
  EXPECT_EQ(wrongKind.status, 1);
  EXPECT_EQ(wrongKind.err, "tamblewick-publish: " + (t / "448.pem") + ": not an Ed25519 key\n");
}

TEST(Publish, VerifyRefusesWithTheLaunchersTexts) {
  TempDir t;
  const std::string pub = keygen(t / "key.pem");
  const std::string otherPub = keygen(t / "other.pem");
  smallGame(t / "game");
  ASSERT_EQ(publish({"manifest", t / "game", "--version", "5", "--name", "Verdane 5", "-o", t / "m.json"}).status, 0);
  ASSERT_EQ(publish({"sign", t / "key.pem", t / "m.json"}).status, 0);
  const std::string bytes = slurp(t / "m.json");
  const std::string sig = slurp(t / "m.json.sig");

  // A manifest the launcher would refuse, signed with the right key behind the tool's back.
  auto key = SigningKey::load(t / "key.pem");
  ASSERT_TRUE(key);
  std::string noIndex = "{\"schema\":1,\"version\":6,\"files\":[{\"p\":\"a.js\",\"h\":\"" + std::string(64, '0') +
                        "\",\"s\":1}]}";
  writeFile(t / "noindex.json", noIndex);
  writeFile(t / "noindex.json.sig", *key->sign(noIndex) + "\n");

  std::string changed = bytes;
  size_t at = changed.find("Verdane 5");
  changed[at + 8] = '6';
  writeFile(t / "changed.json", changed);
  writeFile(t / "changed.json.sig", sig);
  writeFile(t / "short.sig", sig.substr(0, 87));
  writeFile(t / "half.sig", sig.substr(0, 44) + "\n");

  struct Case {
    const char* what;
    std::string pub, manifest, sig, text;
  };
  const Case cases[] = {
      {"wrong key", otherPub, t / "m.json", "", "signature does not match"},
      {"one changed byte", pub, t / "changed.json", "", "signature does not match"},
      {"truncated signature", pub, t / "m.json", t / "short.sig", "bad signature encoding"},
      {"half a signature", pub, t / "m.json", t / "half.sig", "bad signature encoding"},
      {"no public key", "", t / "m.json", "", "no valid public key compiled in"},
      {"public key of 33 bytes", std::string(43, 'A') + "A==", t / "m.json", "", "no valid public key compiled in"},
      {"signed but refused", pub, t / "noindex.json", "", "manifest: too big, or no index.html"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"verify", c.pub, c.manifest};
    if (!c.sig.empty()) args.push_back(c.sig);
    auto r = publish(args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "tamblewick-publish: " + c.manifest + ": " + c.text + "\n") << c.what;
  }

  // sign refuses to sign what the launcher would refuse.
  auto s = publish({"sign", t / "key.pem", t / "noindex.json", "-o", t / "x.sig"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "tamblewick-publish: " + (t / "noindex.json") + ": manifest: too big, or no index.html\n");
  EXPECT_FALSE(std::filesystem::exists(t / "x.sig"));
}

TEST(Publish, ManifestRefusesWhatTheLauncherRefuses) {
  struct Case {
    const char* what;
    std::function<void(const std::string& game, const std::string& outside)> make;
    std::string shown;  // the file named, relative to the game folder ("" for the folder itself)
    std::string problem;
  };
  const Case cases[] = {
      {"backslash", [](auto& g, auto&) { writeFile(g + "/a\\b.js", "x"); }, "a\\b.js", "the name holds a backslash"},
      {"colon", [](auto& g, auto&) { writeFile(g + "/img/c:d.png", "x"); }, "img/c:d.png", "the name holds a colon"},
      {"hidden file", [](auto& g, auto&) { writeFile(g + "/.env", "x"); }, ".env",
       "hidden file or folder (only .well-known may begin with a dot)"},
      {"hidden folder", [](auto& g, auto&) { writeFile(g + "/js/.git/config", "x"); }, "js/.git",
       "hidden file or folder (only .well-known may begin with a dot)"},
      {"not UTF-8", [](auto& g, auto&) { writeFile(g + "/caf\xe9.js", "x"); }, "caf\xe9.js", "the name is not valid UTF-8"},
      {"link outside",
       [](auto& g, auto& o) {
         writeFile(o + "/secret.txt", "x");
         std::filesystem::create_symlink(o + "/secret.txt", g + "/secret.txt");
       },
       "secret.txt", "symbolic link leading outside the folder, to "},
      {"relative link outside",
       [](auto& g, auto&) { std::filesystem::create_symlink("../outside", g + "/up"); }, "up",
       "symbolic link leading outside the folder, to "},
      {"dangling link", [](auto& g, auto&) { std::filesystem::create_symlink("nothing.js", g + "/a.js"); }, "a.js",
       "symbolic link that leads nowhere (No such file or directory)"},
      {"link loop",
       [](auto& g, auto&) {
         std::filesystem::create_directories(g + "/sub");
         std::filesystem::create_symlink("..", g + "/sub/up");
       },
       "sub/up", "symbolic link loop"},
      {"fifo", [](auto& g, auto&) { ::mkfifo((g + "/pipe").c_str(), 0644); }, "pipe", "not a regular file or folder"},
      {"path of 301 bytes", [](auto& g, auto&) { writeFile(g + "/" + std::string(200, 'd') + "/" + std::string(100, 'f'), ""); },
       std::string(200, 'd') + "/" + std::string(100, 'f'), "path of 301 bytes; at most 300 are allowed"},
      {"file over 300 MiB", [](auto& g, auto&) { testing::sparse(g + "/big.bin", 314572801); }, "big.bin",
       "314572801 bytes, over the limit of 314572800 bytes per file"},
      {"total over 600 MiB",
       [](auto& g, auto&) {
         testing::sparse(g + "/a.bin", 314572800);
         testing::sparse(g + "/b.bin", 314572800 - 15 + 1);  // index.html has 15 bytes
       },
       "", "the files add up to 629145601 bytes, over the limit of 629145600"},
      {"no index.html", [](auto& g, auto&) { std::filesystem::remove(g + "/index.html"); }, "",
       "no index.html at the top of the folder"},
      {"index.html is a folder",
       [](auto& g, auto&) {
         std::filesystem::remove(g + "/index.html");
         writeFile(g + "/index.html/x.html", "x");
       },
       "", "no index.html at the top of the folder"},
      {"index.html in a subfolder only",
       [](auto& g, auto&) {
         std::filesystem::remove(g + "/index.html");
         writeFile(g + "/www/index.html", "x");
       },
       "", "no index.html at the top of the folder"},
      {"20001 files",
       [](auto& g, auto&) {
         for (int i = 0; i < 20000; ++i) writeFile(g + "/f/" + std::to_string(i), "");
       },
       "", "more than 20000 files, over the limit of 20000"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string game = t / "game";
    writeFile(game + "/index.html", "<!doctype html>");
    std::filesystem::create_directories(t / "outside");
    c.make(game, t / "outside");
    auto r = publish({"manifest", game, "--version", "1"});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    std::string named = c.shown.empty() ? game : game + "/" + c.shown;
    std::string line = "tamblewick-publish: " + named + ": " + c.problem;
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << c.what << "\nwant: " << line << "\n" << describe(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
  }
}

TEST(Publish, ManifestReportsEveryProblem) {
  TempDir t;
  writeFile(t / "game/index.html", "x");
  writeFile(t / "game/.DS_Store", "x");
  writeFile(t / "game/a:b", "x");
  auto r = publish({"manifest", t / "game", "--version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tamblewick-publish: " + (t / "game/.DS_Store") +
                       ": hidden file or folder (only .well-known may begin with a dot)\n"
                       "tamblewick-publish: " + (t / "game/a:b") + ": the name holds a colon\n");
}

TEST(Publish, ManifestTakesWhatTheLauncherTakes) {
  TempDir t;
  const std::string g = t / "game";
  writeFile(g + "/index.html", "<!doctype html>");
  writeFile(g + "/.well-known/assetlinks.json", "{}");
  writeFile(g + "/sub/.well-known/b", "b");
  writeFile(g + "/sub/real.js", "real");
  writeFile(g + "/Z.js", "");
  writeFile(g + "/a-b", "1");
  writeFile(g + "/a/b", "2");
  writeFile(g + "/dir with space/\xc3\xa9t\xc3\xa9 \"q\".txt", "3");
  writeFile(g + "/" + std::string(200, 'd') + "/" + std::string(99, 'f'), "300 bytes");
  std::filesystem::create_symlink("sub/real.js", g + "/alias.js");
  std::filesystem::create_symlink(g + "/sub", g + "/lib");  // absolute, but inside
  ASSERT_TRUE(testing::sparse(g + "/big.bin", 314572800));

  auto r = publish({"manifest", g, "--version", "7", "--note", "one", "--note", "two", "--date", "2026-12-17"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  auto parsed = parseManifest(r.out);
  ASSERT_TRUE(parsed) << parsed.error().text;
  const Manifest& m = **parsed;
  EXPECT_EQ(m.Version, 7);
  EXPECT_EQ(m.Date, "2026-12-17");
  EXPECT_EQ(m.Notes, (std::vector<std::string>{"one", "two"}));
  std::vector<std::string> paths;
  std::map<std::string, FileEntry> byPath;
  for (const auto& f : m.Files) {
    paths.push_back(f.P);
    byPath[f.P] = f;
  }
  std::vector<std::string> want = {
      ".well-known/assetlinks.json",
      "Z.js",
      "a-b",
      "a/b",
      "alias.js",
      "big.bin",
      std::string(200, 'd') + "/" + std::string(99, 'f'),
      "dir with space/\xc3\xa9t\xc3\xa9 \"q\".txt",
      "index.html",
      "lib/.well-known/b",
      "lib/real.js",
      "sub/.well-known/b",
      "sub/real.js",
  };
  EXPECT_EQ(paths, want);
  EXPECT_EQ(byPath["alias.js"].H, sha256Hex("real"));
  EXPECT_EQ(byPath["lib/real.js"].H, sha256Hex("real"));
  EXPECT_EQ(byPath["Z.js"].H, sha256Hex(""));
  EXPECT_EQ(byPath["Z.js"].S, 0);
  EXPECT_EQ(byPath["big.bin"].S, 314572800);

  // The same bytes whatever the number of files hashed at once.
  auto one = publish({"manifest", g, "--version", "7", "--note", "one", "--note", "two", "--date", "2026-12-17", "-j1"});
  EXPECT_EQ(one.out, r.out);
}

// Folders whose links fan out: d0 holds two links to d1, d1 two links to d2, and so on; the
// last holds `leaf` when it is not empty. Every folder is listed once, its files reached through
// each path.
void fanOut(const std::string& g, int levels, const std::string& leaf) {
  for (int i = 0; i < levels; ++i) {
    const std::string d = g + "/d" + std::to_string(i);
    std::filesystem::create_directories(d);
    for (const char* name : {"/a", "/b"}) std::filesystem::create_directory_symlink("../d" + std::to_string(i + 1), d + name);
  }
  std::filesystem::create_directories(g + "/d" + std::to_string(levels));
  if (!leaf.empty()) writeFile(g + "/d" + std::to_string(levels) + "/" + leaf, "leaf");
}

// The tool in a child process that is stopped after a generous while, so that a walk that
// does not end fails its test.
Outcome publishBounded(std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "120", exe});
  return testing::runProgram(args);
}

TEST(Publish, FanningLinksAreWalkedOnceAndStopAtTheFileLimit) {
  {
    TempDir t;
    const std::string g = t / "game";
    writeFile(g + "/index.html", "x");
    fanOut(g, 2, "f.js");
    auto r = publishBounded({"manifest", g, "--version", "1"});
    ASSERT_EQ(r.status, 0) << describe(r);
    auto parsed = parseManifest(r.out);
    ASSERT_TRUE(parsed) << parsed.error().text;
    std::vector<std::string> paths;
    for (const auto& f : (*parsed)->Files) paths.push_back(f.P);
    EXPECT_EQ(paths, (std::vector<std::string>{"d0/a/a/f.js", "d0/a/b/f.js", "d0/b/a/f.js", "d0/b/b/f.js", "d1/a/f.js",
                                               "d1/b/f.js", "d2/f.js", "index.html"}));
  }
  {
    // 2^16 paths to one file: refused at the limit without walking them all.
    TempDir t;
    const std::string g = t / "game";
    writeFile(g + "/index.html", "x");
    fanOut(g, 16, "f.js");
    auto r = publishBounded({"manifest", g, "--version", "1"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "tamblewick-publish: " + g + ": more than 20000 files, over the limit of 20000\n");
  }
  {
    // 2^40 paths to an empty folder: nothing to list, and no time to take.
    TempDir t;
    const std::string g = t / "game";
    writeFile(g + "/index.html", "x");
    fanOut(g, 40, "");
    auto r = publishBounded({"manifest", g, "--version", "1"});
    EXPECT_EQ(r.status, 0) << describe(r);
  }
}

TEST(Publish, OutputFileIsReplacedButDevicesAndLinksStay) {
  TempDir t;
  smallGame(t / "game");
  auto plain = publish({"manifest", t / "game", "--version", "1"});
  ASSERT_EQ(plain.status, 0) << describe(plain);

  // A device or pipe is written to, never replaced by a file.
  auto dev = publish({"manifest", t / "game", "--version", "1", "-o", "/dev/stdout"});
  EXPECT_EQ(dev.status, 0) << describe(dev);
  EXPECT_EQ(dev.out, plain.out);

  // A link to a file keeps pointing at the file, which gets the new bytes.
  writeFile(t / "real.json", "old");
  std::filesystem::create_symlink("real.json", t / "link.json");
  auto link = publish({"manifest", t / "game", "--version", "1", "-o", t / "link.json"});
  EXPECT_EQ(link.status, 0) << describe(link);
  EXPECT_TRUE(std::filesystem::is_symlink(t / "link.json"));
  EXPECT_EQ(slurp(t / "real.json"), plain.out);
}

TEST(Publish, ManyFilesHashedAtOnce) {
  TempDir t;
  const std::string g = t / "game";
  writeFile(g + "/index.html", "x");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 600; ++i) {
    std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    std::string content(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
    writeFile(g + "/" + rel, content);
    want[rel] = sha256Hex(content);
  }
  want["index.html"] = sha256Hex("x");
  auto r = publish({"manifest", g, "--version", "1", "-j", "8"});
  ASSERT_EQ(r.status, 0) << describe(r);
  auto parsed = parseManifest(r.out);
  ASSERT_TRUE(parsed) << parsed.error().text;
  std::map<std::string, std::string> got;
  for (const auto& f : (*parsed)->Files) got[f.P] = f.H;
  EXPECT_EQ(got, want);
}

TEST(Publish, ReleaseWritesAnUpdateBaseAndChangesNothingTheSecondTime) {
  TempDir t;
  const std::string pub = keygen(t / "key.pem");
  const std::string g = t / "game";
  smallGame(g);
  writeFile(g + "/img/leaf.png", std::string(70000, 'L'));
  writeFile(g + "/old.js", "old");
  const std::string build = testing::programFor("darwin-amd64", "key " + pub);
  writeFile(t / "build", build);
  const std::string out = t / "site";
  const std::vector<std::string> opts = {"--name", "Verdane 2", "--launcher-version", "2", "--launcher-build",
                                         "darwin-amd64=" + (t / "build")};
  auto release = [&](const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"release", g, t / "key.pem", out, "--version", version};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };

  auto r = release("2");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");

  std::vector<std::string> margs = {"manifest", g, "--version", "2"};
  margs.insert(margs.end(), opts.begin(), opts.end());
  auto m = publish(margs);
  ASSERT_EQ(m.status, 0) << describe(m);
  auto tree = testing::snapshot(out);
  std::vector<std::string> names;
  for (const auto& [name, state] : tree) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"downloads/tamblewick-2-darwin-amd64", "play/img/leaf.png",
                                             "play/index.html", "play/js/game.js", "play/old.js",
                                             "updates/manifest.json", "updates/manifest.json.sig"}));
  EXPECT_EQ(tree["updates/manifest.json"].content, m.out);
  EXPECT_TRUE(verifyManifest(m.out, tree["updates/manifest.json.sig"].content, pub).ok());
  EXPECT_EQ(tree["play/img/leaf.png"].content, std::string(70000, 'L'));
  EXPECT_EQ(tree["downloads/tamblewick-2-darwin-amd64"].content, build);
  for (const auto& [name, state] : tree) EXPECT_EQ(state.mode, 0644u) << name;
  auto parsed = parseManifest(m.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)->Launcher->Files.at("darwin-amd64").URL, "downloads/tamblewick-2-darwin-amd64");

  // Again, on the unchanged folder: not a byte, not a time changes.
  testing::ageFiles(out);
  auto before = testing::snapshot(out);
  r = release("2");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(testing::snapshot(out), before);

  // One changed file: that file, the manifest and its signature change; nothing else.
  writeFile(g + "/js/game.js", "console.log('two leaves');\n");
  r = release("3");
  ASSERT_EQ(r.status, 0) << describe(r);
  auto after = testing::snapshot(out);
  std::vector<std::string> changed;
  for (const auto& [name, state] : after) {
    if (!(before[name] == state)) changed.push_back(name);
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"play/js/game.js", "updates/manifest.json", "updates/manifest.json.sig"}));
  EXPECT_EQ(after["play/js/game.js"].content, "console.log('two leaves');\n");

  // A file that went away stays unless pruned; a damaged copy is repaired.
  std::filesystem::remove(g + "/old.js");
  writeFile(out + "/play/img/leaf.png", std::string(70000, 'X'));
  r = release("4");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(std::filesystem::exists(out + "/play/old.js"));
  EXPECT_EQ(slurp(out + "/play/img/leaf.png"), std::string(70000, 'L'));
  writeFile(out + "/play/stray/deep.js", "stray");
  r = release("4", {"--prune"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_FALSE(std::filesystem::exists(out + "/play/old.js"));
  EXPECT_FALSE(std::filesystem::exists(out + "/play/stray"));
  EXPECT_TRUE(std::filesystem::exists(out + "/play/index.html"));
  EXPECT_TRUE(std::filesystem::exists(out + "/downloads/tamblewick-2-darwin-amd64"));
}

TEST(Publish, ReleaseRefusesBeforeWritingAnything) {
  TempDir t;
  keygen(t / "key.pem");
  smallGame(t / "game");
  writeFile(t / "game/.hidden", "x");
  auto r = publish({"release", t / "game", t / "key.pem", t / "site", "--version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tamblewick-publish: " + (t / "game/.hidden") +
                       ": hidden file or folder (only .well-known may begin with a dot)\n");
  EXPECT_FALSE(std::filesystem::exists(t / "site"));

  std::filesystem::remove(t / "game/.hidden");
  auto inside = publish({"release", t / "game", t / "key.pem", t / "game/site", "--version", "1"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err, "tamblewick-publish: " + (t / "game/site") + ": the update base may not lie inside the game folder " +
                            (t / "game") + "\n");

  auto noKey = publish({"release", t / "game", t / "missing.pem", t / "site", "--version", "1"});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_EQ(noKey.err, "tamblewick-publish: " + (t / "missing.pem") + ": No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(t / "site"));
}

// Keys, manifests and signatures are read without waiting on a named pipe and within their
// limits; anything else is refused as unreadable or invalid.
TEST(Publish, InputsThatAreNotRegularFilesOrTooLongAreRefused) {
  TempDir t;
  const std::string pub = keygen(t / "key.pem");
  smallGame(t / "game");
  ASSERT_EQ(publish({"manifest", t / "game", "--version", "1", "-o", t / "m.json"}).status, 0);
  ASSERT_EQ(publish({"sign", t / "key.pem", t / "m.json"}).status, 0);
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", t / "zero");
  writeFile(t / "long.pem", slurp(t / "key.pem") + std::string(512, '\n'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"sign", t / "pipe", t / "m.json"}, t / "pipe: not a regular file"},
      {{"pubkey", t / "zero"}, t / "zero: not a regular file"},
      {{"pubkey", t / "long.pem"}, t / "long.pem: not a PEM private key"},
      {{"sign", t / "key.pem", t / "pipe"}, t / "pipe: not a regular file"},
      {{"verify", pub, t / "zero"}, t / "zero: not a regular file"},
      {{"verify", pub, t / "m.json", t / "pipe"}, t / "pipe: not a regular file"},
      {{"verify", pub, t / "m.json", t / "zero"}, t / "zero: not a regular file"},
  };
  for (const auto& c : cases) {
    testing::PipeUnblocker unblock(t / "pipe");
    auto r = publish(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << describe(r);
    EXPECT_EQ(r.err, "tamblewick-publish: " + c.err + "\n") << c.args[0];
  }
  writeFile(t / "short.pem", slurp(t / "key.pem") + std::string(512 - slurp(t / "key.pem").size(), '\n'));
  auto atLimit = publish({"pubkey", t / "short.pem"});
  EXPECT_EQ(atLimit.status, 0) << describe(atLimit);
  EXPECT_EQ(atLimit.out, pub + "\n");
}

// A link planted where an output's temporary file used to be named is never written through.
TEST(Publish, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  TempDir t;
  keygen(t / "key.pem");
  const std::string g = t / "game";
  smallGame(g);
  const std::string site = t / "site";
  writeFile(t / "victim.txt", "victim");
  auto plant = [&](const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    std::filesystem::create_symlink(t / "victim.txt", at);
  };
  for (const std::string& at : {t / "m.json.tmp", t / "m.json.sig.tmp", site + "/updates/manifest.json.tmp",
                                site + "/updates/manifest.json.sig.tmp", site + "/play/.index.html.tmp",
                                site + "/play/js/.game.js.tmp"}) {
    plant(at);
  }
  auto m = publish({"manifest", g, "--version", "1", "-o", t / "m.json"});
  EXPECT_EQ(m.status, 0) << describe(m);
  auto s = publish({"sign", t / "key.pem", t / "m.json"});
  EXPECT_EQ(s.status, 0) << describe(s);
  auto r = publish({"release", g, t / "key.pem", site, "--version", "1"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(slurp(t / "victim.txt"), "victim");
  EXPECT_EQ(slurp(t / "m.json.sig").size(), 89u);
  EXPECT_EQ(slurp(site + "/play/index.html"), slurp(g + "/index.html"));
  // Nothing but the planted links is left beside the outputs.
  for (const std::string& dir : {t.path(), site + "/updates", site + "/play", site + "/play/js"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) {
        EXPECT_TRUE(e.is_symlink()) << e.path();
      }
    }
  }
}

// Pruning removes only what lies in the update base: a game folder inside it, or one that holds
// it, is refused before anything is written, and a link met while removing is removed as a link
// or left, never followed.
TEST(Publish, ReleasePruneNeverLeavesTheUpdateBase) {
  TempDir t;
  keygen(t / "key.pem");
  const std::string site = t / "site";
  smallGame(site + "/play/src");
  auto inside = publish({"release", site + "/play/src", t / "key.pem", site, "--version", "2", "--prune"});
  EXPECT_EQ(inside.status, 1) << describe(inside);
  EXPECT_EQ(inside.err, "tamblewick-publish: " + (site + "/play/src") + ": the game folder may not lie inside the update base " +
                            site + "\n");
  EXPECT_TRUE(std::filesystem::exists(site + "/play/src/index.html"));
  EXPECT_TRUE(std::filesystem::exists(site + "/play/src/js/game.js"));
  EXPECT_FALSE(std::filesystem::exists(site + "/updates"));

  // The same folder through a link is the same folder.
  std::filesystem::create_directory_symlink(site + "/play", t / "alias");
  auto aliased = publish({"release", t / "alias/src", t / "key.pem", site, "--version", "2", "--prune"});
  EXPECT_EQ(aliased.status, 1) << describe(aliased);
  EXPECT_TRUE(std::filesystem::exists(site + "/play/src/index.html"));

  // Links at play/ and below it: the files they lead to stay.
  const std::string g = t / "game";
  smallGame(g);
  const std::string out = t / "out";
  writeFile(t / "elsewhere/stray.txt", "keep");
  writeFile(t / "other/deep/stray.txt", "keep");
  std::filesystem::create_directories(out);
  std::filesystem::create_directory_symlink(t / "elsewhere", out + "/play");
  auto viaLink = publish({"release", g, t / "key.pem", out, "--version", "2", "--prune"});
  EXPECT_EQ(viaLink.status, 0) << describe(viaLink);
  EXPECT_EQ(slurp(t / "elsewhere/stray.txt"), "keep");
  std::filesystem::remove(out + "/play");
  std::filesystem::create_directories(out + "/play");
  std::filesystem::create_directory_symlink(t / "other", out + "/play/stray");
  std::filesystem::create_symlink(t / "other/deep/stray.txt", out + "/play/stray.txt");
  auto below = publish({"release", g, t / "key.pem", out, "--version", "2", "--prune"});
  EXPECT_EQ(below.status, 0) << describe(below);
  EXPECT_EQ(slurp(t / "other/deep/stray.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out + "/play/stray")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out + "/play/stray.txt")));
  EXPECT_TRUE(std::filesystem::exists(out + "/play/index.html"));
  EXPECT_TRUE(std::filesystem::exists(out + "/play/js/game.js"));
}

// Launcher builds that cannot work are refused before anything is signed or written, each
// named with its reason; the keyed launchers of the test build (versions 1 and 2, holding the
// test key) are programs of this computer that really answer -version.
// An ELF program for `key` that still has its symbol table: a section table of three entries
// (none, .symtab, .shstrtab) after the program's headers; followed by `tail`.
std::string unstrippedElf(const std::string& key, const std::string& tail) {
  std::string b = testing::programFor(key);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  const std::string names = std::string("\0.symtab\0.shstrtab\0", 19);
  const size_t namesAt = b.size();
  b += names;
  const size_t shoff = b.size();
  b.resize(shoff + 3 * 64, '\0');
  put(0x28, shoff, 8);
  put(0x3a, 64, 2);
  put(0x3c, 3, 2);
  put(0x3e, 2, 2);
  put(shoff + 64, 1, 4);             // .symtab
  put(shoff + 128, 9, 4);            // .shstrtab
  put(shoff + 128 + 0x18, namesAt, 8);
  put(shoff + 128 + 0x20, names.size(), 8);
  return b + tail;
}

TEST(Publish, ReleaseRefusesALauncherBuildThatCannotWork) {
  TempDir t;
  const std::string key = UPDATE_TEST_KEY;
  const std::string pub = testing::slurp(UPDATE_TEST_PUB).substr(0, 44);
  const std::string otherPub = keygen(t / "other.pem");
  const std::string host(hostPlatformKey());
  const std::string otherCpu = host == "linux-amd64" ? "linux-arm64" : "linux-amd64";
  smallGame(t / "game");
  const std::string x64 = testing::machOFile(testing::machX86_64), arm = testing::machOFile(testing::machArm64);
  writeFile(t / "page.html", slurp(t / "game/index.html"));
  writeFile(t / "linux", testing::programFor("linux-amd64", pub));
  writeFile(t / "other-cpu", testing::programFor(otherCpu, pub));
  writeFile(t / "other-key", testing::universalFile({x64, arm}) + otherPub);
  writeFile(t / "x64-only", testing::universalFile({x64}) + pub);
  writeFile(t / "universal", testing::universalFile({x64, arm}) + pub + std::string("\0/usr/include/boost/assert.hpp\0", 31));
  writeFile(t / "fails", slurp("/bin/false") + pub, 0755);
  writeFile(t / "unstripped", unstrippedElf(host, pub));
  writeFile(t / "build-path", testing::programFor("darwin-arm64", pub + std::string("\0/home/ada/verdane/src/app/main.cpp\0", 36)));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  ::unsetenv("TAMBLE_PUBLISH_ALLOW_BUILD_PATHS");  // set for the sanitizer trees' other tests
  const Case cases[] = {
      {"a page of the game", {"--launcher-version", "2", "--launcher-build", host + "=" + (t / "page.html")}, 1,
       "--launcher-build " + host + "=" + (t / "page.html") + ": an HTML page, not a program for " + host},
      {"a mistyped key", {"--launcher-version", "2", "--launcher-build", "linux-x64=" + std::string(KEYED_LAUNCHER_V2)}, 2,
       "release: --launcher-build: \"linux-x64\" is not a platform key a launcher can have (darwin-amd64, "
       "darwin-arm64, linux-amd64 or linux-arm64)"},
      {"the Linux program under a macOS key", {"--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "linux")},
       1, "--launcher-build darwin-amd64=" + (t / "linux") +
              ": an ELF executable for x86-64, not a program for darwin-amd64 (it runs as linux-amd64)"},
      {"another processor", {"--launcher-version", "2", "--launcher-build", host + "=" + (t / "other-cpu")}, 1,
       "--launcher-build " + host + "=" + (t / "other-cpu") + ": an ELF executable for " +
           (otherCpu == "linux-arm64" ? "arm64" : "x86-64") + ", not a program for " + host + " (it runs as " + otherCpu + ")"},
      {"a universal program without the key's processor",
       {"--launcher-version", "2", "--launcher-build", "darwin-arm64=" + (t / "x64-only")}, 1,
       "--launcher-build darwin-arm64=" + (t / "x64-only") +
           ": a universal Mach-O executable for x86-64, not a program for darwin-arm64 (it runs as darwin-amd64)"},
      {"built with another key", {"--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "other-key")}, 1,
       "--launcher-build darwin-amd64=" + (t / "other-key") + ": it does not hold the public key text of the signing key (" +
           pub + "): built with another TAMBLE_PUBKEY, it would refuse every manifest signed after it"},
      {"another version than it prints", {"--launcher-version", "3", "--launcher-build", host + "=" + std::string(KEYED_LAUNCHER)},
       1, "--launcher-build " + host + "=" + KEYED_LAUNCHER +
              ": -version prints 1, not the --launcher-version 3: players' launchers would fetch it again at every start"},
      {"a program that fails", {"--launcher-version", "2", "--launcher-build", host + "=" + (t / "fails")}, 1,
       "--launcher-build " + host + "=" + (t / "fails") + ": it does not start with -version (exit status 1)"},
      {"an unstripped program", {"--launcher-version", "2", "--launcher-build", host + "=" + (t / "unstripped")}, 1,
       "--launcher-build " + host + "=" + (t / "unstripped") +
           ": it is not stripped (it has a .symtab section): strip it, or link it with -s, before publishing it"},
      {"a path of the build machine", {"--launcher-version", "2", "--launcher-build", "darwin-arm64=" + (t / "build-path")},
       1, "--launcher-build darwin-arm64=" + (t / "build-path") +
              ": it holds a path of the machine that built it (/home/ada/verdane/src/app/main.cpp): build it in Release "
              "and strip it, or map the paths away (-ffile-prefix-map)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"release", t / "game", key, t / "site", "--version", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = publish(args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tamblewick-publish: " + c.err + "\n", 0), 0u) << describe(r);
    EXPECT_FALSE(std::filesystem::exists(t / "site"));
  }

  // Two bad builds: both named.
  auto two = publish({"release", t / "game", key, t / "site", "--version", "5", "--launcher-version", "2",
                      "--launcher-build", "darwin-amd64=" + (t / "page.html"), "--launcher-build",
                      "darwin-arm64=" + (t / "other-key")});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(std::count(two.err.begin(), two.err.end(), '\n'), 2) << two.err;

  // Good builds, the universal one under both macOS keys; verify reports what it found.
  auto good = publish({"release", t / "game", key, t / "site", "--version", "5", "--launcher-version", "2",
                       "--launcher-build", host + "=" + std::string(KEYED_LAUNCHER_V2), "--launcher-build",
                       "darwin-amd64=" + (t / "universal"), "--launcher-build", "darwin-arm64=" + (t / "universal")});
  ASSERT_EQ(good.status, 0) << describe(good);
  auto v = publish({"verify", pub, t / "site/updates/manifest.json"});
  EXPECT_EQ(v.status, 0) << describe(v);
  const std::string universalFacts = "a universal Mach-O executable for x86-64 and arm64, trusts the key, not run on this computer\n";
  EXPECT_EQ(v.out, "version 5\nname \nfiles 2\nlauncher 2 darwin-amd64 darwin-arm64 " + host + "\nbuild darwin-amd64: " +
                       universalFacts + "build darwin-arm64: " + universalFacts + "build " + host +
                       ": an ELF executable for " + (host == "linux-arm64" ? "arm64" : "x86-64") +
                       ", trusts the key, -version prints 2\n");
}

// verify checks the builds of a published tree as release does, and that they are the bytes
// the manifest names.
TEST(Publish, VerifyReportsTheLauncherBuildsOfATree) {
  TempDir t;
  const std::string host(hostPlatformKey());
  const std::string pub = testing::slurp(UPDATE_TEST_PUB).substr(0, 44);
  smallGame(t / "game");
  auto key = SigningKey::load(UPDATE_TEST_KEY);
  ASSERT_TRUE(key);
  auto r = publish({"release", t / "game", UPDATE_TEST_KEY, t / "site", "--version", "2", "--launcher-version", "2",
                    "--launcher-build", host + "=" + std::string(KEYED_LAUNCHER_V2)});
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string manifest = t / "site/updates/manifest.json";
  const std::string url = "downloads/tamblewick-2-" + host;

  // A tree signed behind the tool's back, naming a page of the game as the build.
  auto signedWith = [&](const std::string& buildBytes, int64_t version) {
    writeFile(t / ("site/" + url), buildBytes);
    const std::string m = "{\"schema\":1,\"version\":2,\"files\":[{\"p\":\"index.html\",\"h\":\"" +
                          sha256Hex(slurp(t / "game/index.html")) + "\",\"s\":" +
                          std::to_string(slurp(t / "game/index.html").size()) + "}],\"launcher\":{\"version\":" +
                          std::to_string(version) + ",\"files\":{\"" + host + "\":{\"url\":\"" + url + "\",\"h\":\"" +
                          sha256Hex(buildBytes) + "\",\"s\":" + std::to_string(buildBytes.size()) + "}}}}";
    writeFile(manifest, m);
    writeFile(manifest + ".sig", *key->sign(m) + "\n");
  };
  const std::string shown = t / ("site/" + url) + " (launcher build " + host + "): ";
  const struct {
    const char* what;
    std::string bytes;
    int64_t version;
    std::string err;
  } cases[] = {
      {"a page", slurp(t / "game/index.html"), 2, shown + "an HTML page, not a program for " + host},
      {"version 1 published as 2", slurp(KEYED_LAUNCHER), 2,
       shown + "-version prints 1, not the launcher version of the manifest 2: players' launchers would fetch it again at every start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signedWith(c.bytes, c.version);
    auto v = publish({"verify", pub, manifest});
    EXPECT_EQ(v.status, 1) << describe(v);
    EXPECT_EQ(v.err, "tamblewick-publish: " + c.err + "\n");
  }

  // The bytes on the server changed after signing.
  signedWith(slurp(KEYED_LAUNCHER_V2), 2);
  writeFile(t / ("site/" + url), slurp(KEYED_LAUNCHER));
  auto v = publish({"verify", pub, manifest});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "tamblewick-publish: " + shown + "size or sha256 does not match the signed manifest\n");
}

// A thin Mach-O program for x86-64 with a code signature: `signer` "" for none, "adhoc", or a
// Developer ID team; followed by `tail`.
std::string signedMachO(const std::string& signer, const std::string& tail) {
  std::string m = testing::machOFile(testing::machX86_64);
  if (signer.empty()) return m + tail;
  auto le = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto be = [](std::string& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  const bool adhoc = signer == "adhoc";
  std::string cd;
  for (uint32_t v : {0xfade0c02u, 0u, 0x20400u, adhoc ? 2u : 0u}) be(cd, v);
  cd.resize(48, '\0');
  be(cd, adhoc ? 0 : 52);
  if (!adhoc) cd += signer + '\0';
  for (int i = 0; i < 4; ++i) cd[4 + i] = static_cast<char>(cd.size() >> (8 * (3 - i)));
  std::string cms;
  be(cms, 0xfade0b01);
  be(cms, adhoc ? 8 : 12);
  if (!adhoc) cms += "cms!";
  std::string sb;
  be(sb, 0xfade0cc0);
  be(sb, static_cast<uint32_t>(28 + cd.size() + cms.size()));
  be(sb, 2);
  be(sb, 0);
  be(sb, 28);
  be(sb, 0x10000);
  be(sb, static_cast<uint32_t>(28 + cd.size()));
  sb += cd + cms;
  le(16, 1);
  le(20, 16);
  le(32, 0x1d);
  le(36, 16);
  le(40, static_cast<uint32_t>(m.size()));
  le(44, static_cast<uint32_t>(sb.size()));
  return m + sb + tail;
}

// What a published update base already promises its players: a release that would break it is
// refused with the reason and what to do, and the base keeps every byte and time.
TEST(Publish, ReleaseRefusesWhatWouldStrandPlayersAndLeavesTheBaseAsItWas) {
  TempDir t;
  const std::string pub = keygen(t / "key.pem");
  keygen(t / "other.pem");
  const std::string g = t / "game", changed = t / "changed";
  smallGame(g);
  smallGame(changed);
  writeFile(changed + "/js/game.js", "console.log('another leaf');\n");
  writeFile(t / "adhoc", signedMachO("adhoc", pub));
  writeFile(t / "adhoc-2", signedMachO("adhoc", pub + " 2"));
  writeFile(t / "team", signedMachO("ABCDE12345", pub));
  writeFile(t / "team-2", signedMachO("ZYXWV98765", pub));
  writeFile(t / "unsigned", signedMachO("", pub));
  const std::string out = t / "site";
  auto release = [&](const std::string& game, const std::string& key, std::vector<std::string> extra) {
    std::vector<std::string> args = {"release", game, key, out};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  const std::string adhocBuild = "darwin-amd64=" + (t / "adhoc");
  auto first = release(g, t / "key.pem", {"--version", "2", "--launcher-version", "2", "--launcher-build", adhocBuild});
  ASSERT_EQ(first.status, 0) << describe(first);
  testing::ageFiles(out);
  const auto before = testing::snapshot(out);

  const std::string where = out + "/updates/manifest.json: ";
  const std::string signer = "--launcher-build darwin-amd64=";
  const std::string signerAdvice =
      ": players' Macs would take it for another program (what they allowed the game stays behind). Sign it as the "
      "published build is, or give --new-code-signature to change the signer on purpose";
  const struct {
    const char* what;
    std::string game, key;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"another key", g, t / "other.pem", {"--version", "3"},
       where + "not signed by this key (signature does not match): players' launchers trust only the key that signed "
               "it, and would refuse this release with \"signature does not match\". Sign with that key, or publish to "
               "a new update base with launchers built for this key"},
      {"a lower version", g, t / "key.pem", {"--version", "1"},
       where + "publishes version 2, above 1: players' launchers take only a higher version, so this release would "
               "withdraw the update. Release a version above 2"},
      {"the same version with other files", changed, t / "key.pem", {"--version", "2"},
       where + "already publishes version 2 with other files (first: js/game.js): players who have version 2 would "
               "keep the old ones while new players get these. Release them as version 3"},
      {"a lower launcher version", g, t / "key.pem",
       {"--version", "3", "--launcher-version", "1", "--launcher-build", adhocBuild},
       where + "publishes launcher version 2, above 1: players' launchers would never take these builds. Give a "
               "--launcher-version above 2"},
      {"the same launcher version with another build", g, t / "key.pem",
       {"--version", "3", "--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "adhoc-2")},
       where + "already publishes launcher version 2 with another build for darwin-amd64: players' launchers of "
               "version 2 would keep the old one. Give a --launcher-version above 2"},
      {"a Developer ID over an ad hoc signature", g, t / "key.pem",
       {"--version", "3", "--launcher-version", "3", "--launcher-build", "darwin-amd64=" + (t / "team")},
       signer + (t / "team") + ": signed by the team ABCDE12345, but the published build "
                               "downloads/tamblewick-2-darwin-amd64 is signed ad hoc" + signerAdvice},
      {"an unsigned build over an ad hoc one", g, t / "key.pem",
       {"--version", "3", "--launcher-version", "3", "--launcher-build", "darwin-amd64=" + (t / "unsigned")},
       signer + (t / "unsigned") + ": unsigned, but the published build downloads/tamblewick-2-darwin-amd64 is "
                                   "signed ad hoc" + signerAdvice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = release(c.game, c.key, c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tamblewick-publish: " + c.err + "\n");
    EXPECT_EQ(testing::snapshot(out), before);
  }

  // Said on purpose, the signer changes; from then on the new signer is the one kept.
  auto toTeam = release(g, t / "key.pem",
                        {"--version", "3", "--launcher-version", "3", "--launcher-build", "darwin-amd64=" + (t / "team"),
                         "--new-code-signature"});
  ASSERT_EQ(toTeam.status, 0) << describe(toTeam);
  const auto signedTree = testing::snapshot(out);
  auto otherTeam = release(g, t / "key.pem",
                           {"--version", "4", "--launcher-version", "4", "--launcher-build", "darwin-amd64=" + (t / "team-2")});
  EXPECT_EQ(otherTeam.status, 1) << describe(otherTeam);
  EXPECT_EQ(otherTeam.err, "tamblewick-publish: " + signer + (t / "team-2") +
                               ": signed by the team ZYXWV98765, but the published build "
                               "downloads/tamblewick-3-darwin-amd64 is signed by the team ABCDE12345" + signerAdvice + "\n");
  EXPECT_EQ(testing::snapshot(out), signedTree);
  auto sameTeam = release(changed, t / "key.pem",
                          {"--version", "4", "--launcher-version", "3", "--launcher-build", "darwin-amd64=" + (t / "team")});
  EXPECT_EQ(sameTeam.status, 0) << describe(sameTeam);
}

// verify URL fetches the uploaded base from nginx as a launcher does and names each file that a
// player's launcher would fail on.
TEST(Publish, VerifyFetchesTheUploadedBaseAndNamesEachBadFile) {
  if (!testing::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  const std::string host(hostPlatformKey());
  const std::string pub = testing::slurp(UPDATE_TEST_PUB).substr(0, 44);
  smallGame(t / "game");
  writeFile(t / "game/img/a leaf é.png", std::string(300000, 'L'));
  auto r = publish({"release", t / "game", UPDATE_TEST_KEY, t / "site", "--version", "2", "--name", "Verdane 2",
                    "--launcher-version", "2", "--launcher-build", host + "=" + std::string(KEYED_LAUNCHER_V2)});
  ASSERT_EQ(r.status, 0) << describe(r);
  testing::NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  const std::string base = nginx.httpBase();
  const std::string summary = "version 2\nname Verdane 2\nfiles 3\nlauncher 2 " + host + "\n";
  const std::string otherPub = keygen(t / "other.pem");

  auto good = publish({"verify", base + "/", pub});
  EXPECT_EQ(good.status, 0) << describe(good);
  EXPECT_EQ(good.out, summary);
  EXPECT_EQ(good.err, "");

  // release --live reads what the base publishes, not what the output folder holds.
  const std::string where = base + "/updates/manifest.json: ";
  auto otherKeyLive = publish({"release", t / "game", t / "other.pem", t / "fresh", "--version", "3", "--live", base + "/"});
  EXPECT_EQ(otherKeyLive.status, 1) << describe(otherKeyLive);
  EXPECT_EQ(otherKeyLive.err.rfind("tamblewick-publish: " + where + "not signed by this key (signature does not match)", 0), 0u)
      << otherKeyLive.err;
  auto lowerLive = publish({"release", t / "game", UPDATE_TEST_KEY, t / "fresh", "--version", "1", "--live", base});
  EXPECT_EQ(lowerLive.status, 1) << describe(lowerLive);
  EXPECT_EQ(lowerLive.err.rfind("tamblewick-publish: " + where + "publishes version 2, above 1", 0), 0u) << lowerLive.err;
  EXPECT_FALSE(std::filesystem::exists(t / "fresh"));

  // A file missing, a file changed after signing, a launcher build cut short: each named.
  std::filesystem::remove(t / "site/play/js/game.js");
  writeFile(t / "site/play/img/a leaf é.png", std::string(300000, 'X'));
  const std::string build = "downloads/tamblewick-2-" + host;
  writeFile(t / ("site/" + build), slurp(KEYED_LAUNCHER_V2).substr(0, 1000));
  auto bad = publish({"verify", base, pub});
  EXPECT_EQ(bad.status, 1) << describe(bad);
  EXPECT_EQ(bad.out, summary);
  EXPECT_EQ(bad.err, "tamblewick-publish: " + base + "/play/img/a%20leaf%20%C3%A9.png: size or sha256 does not match "
                     "the signed manifest\n"
                     "tamblewick-publish: " + base + "/play/js/game.js: the server answers 404\n"
                     "tamblewick-publish: " + base + "/" + build + ": size or sha256 does not match the signed "
                     "manifest (launcher build " + host + ")\n");

  // Under another key, or before the manifest pair is uploaded, nothing else is fetched.
  auto otherKey = publish({"verify", base, otherPub});
  EXPECT_EQ(otherKey.status, 1);
  EXPECT_EQ(otherKey.err, "tamblewick-publish: " + base + ": signature does not match\n");
  std::filesystem::remove(t / "site/updates/manifest.json.sig");
  auto noSig = publish({"verify", base, pub});
  EXPECT_EQ(noSig.status, 1);
  EXPECT_EQ(noSig.err, "tamblewick-publish: " + base + "/updates/manifest.json.sig: the server answers 404\n");
}

TEST(Publish, ExitStatusesAndHelp) {
  TempDir t;
  smallGame(t / "game");
  writeFile(t / "build", "b");
  const std::string g = t / "game";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // prefix of standard output
    std::string err;  // prefix of standard error
  };
  const Case cases[] = {
      {{}, 2, "", "tamblewick-publish: no command given\nTry 'tamblewick-publish --help'"},
      {{"frobnicate"}, 2, "", "tamblewick-publish: unknown command \"frobnicate\""},
      {{"--help"}, 0, "Usage: tamblewick-publish COMMAND [ARGUMENTS]\n", ""},
      {{"help", "sign"}, 0, "Usage: tamblewick-publish sign KEY MANIFEST", ""},
      {{"keygen", "--help"}, 0, "Usage: tamblewick-publish keygen OUT\n", ""},
      {{"pubkey", "-h"}, 0, "Usage: tamblewick-publish pubkey KEY\n", ""},
      {{"manifest", "--help"}, 0, "Usage: tamblewick-publish manifest GAME_DIR --version N", ""},
      {{"sign", "--help"}, 0, "Usage: tamblewick-publish sign KEY MANIFEST", ""},
      {{"verify", "--help"}, 0, "Usage: tamblewick-publish verify PUBKEY MANIFEST [SIG]\n", ""},
      {{"release", "--help"}, 0, "Usage: tamblewick-publish release GAME_DIR KEY OUT_DIR --version N", ""},
      {{"keygen"}, 2, "", "tamblewick-publish: keygen: expected one operand"},
      {{"keygen", "a", "b"}, 2, "", "tamblewick-publish: keygen: expected one operand"},
      {{"manifest", g}, 2, "", "tamblewick-publish: manifest: --version N is required\nTry 'tamblewick-publish manifest --help'"},
      {{"manifest", g, "--version", "abc"}, 2, "", "tamblewick-publish: manifest: --version: \"abc\" is not a whole"},
      {{"manifest", g, "--version", "0"}, 2, "", "tamblewick-publish: manifest: --version: \"0\" is not a whole"},
      {{"manifest", g, "--version", "1", "--bogus"}, 2, "", "tamblewick-publish: manifest: unknown option --bogus"},
      {{"manifest", g, "--version", "1", "--name", std::string(41, 'n')}, 2, "",
       "tamblewick-publish: manifest: --name: 41 characters; the launcher shows at most 40"},
      {{"manifest", g, "--version", "1", "--name", std::string(40, 'n')}, 0, "{\n", ""},
      {{"manifest", g, "--version", "1", "--name", "\xff"}, 2, "", "tamblewick-publish: manifest: --name: not valid UTF-8"},
      {{"manifest", g, "--version", "1", "--launcher-version", "2", "--launcher-build", "darwin_amd64=" + (t / "build")},
       2, "", "tamblewick-publish: manifest: --launcher-build: bad platform key \"darwin_amd64\""},
      {{"manifest", g, "--version", "1", "--launcher-build", "darwin-amd64=" + (t / "build")}, 2, "",
       "tamblewick-publish: manifest: --launcher-build: give the builds' version"},
      {{"manifest", g, "--version", "1", "--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "build"),
        "--launcher-url", "darwin-amd64=bin/x"},
       2, "", "tamblewick-publish: manifest: --launcher-url: darwin-amd64: \"bin/x\" must be a path below downloads/"},
      {{"manifest", g, "--version", "1", "--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "none")},
       1, "", "tamblewick-publish: " + (t / "none") + ": No such file or directory\n"},
      {{"manifest", t / "nothing", "--version", "1"}, 1, "",
       "tamblewick-publish: " + (t / "nothing") + ": No such file or directory\n"},
      {{"manifest", g, "--version", "1", "-o", t / "no/such/dir/m.json"}, 1, "",
       "tamblewick-publish: " + (t / "no/such/dir/m.json") + ": No such file or directory\n"},
      {{"sign", t / "missing.pem", t / "m.json"}, 1, "", "tamblewick-publish: " + (t / "missing.pem") + ": No such file"},
      {{"verify", "x"}, 2, "", "tamblewick-publish: verify: expected PUBKEY MANIFEST [SIG]"},
  };
  for (const auto& c : cases) {
    auto r = publish(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << describe(r);
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << "\n" << describe(r);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << what << "\n" << describe(r);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

}  // namespace
}  // namespace tw
