// A release made by the tool, stored in a data folder the way the updater stores a download,
// is what the launcher's start-up serves; under any other key it falls back to the baseline.
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "store/content.h"
#include "testing/child_process.h"
#include "testing/files.h"

namespace tw {
namespace {

using testing::Outcome;
using testing::slurp;
using testing::TempDir;
using testing::writeFile;

Outcome publish(std::vector<std::string> args) {
  args.insert(args.begin(), TAMBLE_PUBLISH_EXE);
  return testing::runProgram(args);
}

// The data folder after a download from the update base `site`: the manifest and its
// signature byte for byte, every file under its hash.
void storeDownload(const std::string& site, const std::string& data) {
  std::string manifest = slurp(site + "/updates/manifest.json");
  writeFile(data + "/content/manifest.json", manifest);
  writeFile(data + "/content/manifest.json.sig", slurp(site + "/updates/manifest.json.sig"));
  auto m = parseManifest(manifest);
  ASSERT_TRUE(m) << m.error().text;
  for (const auto& f : (*m)->Files) writeFile(data + "/content/files/" + f.H, slurp(site + "/play/" + f.P));
}

TEST(ReleaseStartup, LauncherServesASignedRelease) {
  TempDir t;
  auto key = publish({"keygen", t / "key.pem"});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string pub = key.out.substr(0, 44);
  auto other = publish({"keygen", t / "other.pem"});
  ASSERT_EQ(other.status, 0) << other.err;

  writeFile(t / "v1/index.html", "<p>one</p>");
  writeFile(t / "v1/leaf.js", "1");
  auto baseline = publish({"manifest", t / "v1", "--version", "1"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  writeFile(t / "v2/index.html", "<p>two</p>");
  writeFile(t / "v2/leaf.js", "1");
  writeFile(t / "v2/new/acorn.js", "2");
  auto r = publish({"release", t / "v2", t / "key.pem", t / "site", "--version", "2", "--name", "Verdane 2"});
  ASSERT_EQ(r.status, 0) << r.err;

  storeDownload(t / "site", t / "data");
  auto base = parseManifest(baseline.out);
  ASSERT_TRUE(base) << base.error().text;

  auto store = newContent(t / "data", DirView(t / "v1"), *base, pub);
  auto cur = store->loadCur();
  EXPECT_EQ(cur->m->Version, 2);
  EXPECT_EQ(cur->m->Name, "Verdane 2");
  auto opened = store->open(*cur, "new/acorn.js");
  ASSERT_TRUE(opened);
  char c = 0;
  EXPECT_EQ(::pread(opened->fd.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, '2');

  // Signed with another key: the baseline is served.
  auto wrongKey = newContent(t / "data", DirView(t / "v1"), *base, other.out.substr(0, 44));
  EXPECT_EQ(wrongKey->loadCur()->m->Version, 1);
}

}  // namespace
}  // namespace tw
