// `release` publishes the chunk index of each large game file and refers to it from the signed
// manifest; `verify` checks the indexes of a tree. The real executable on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/sha256.h"
#include "delta/chunk_index.h"
#include "manifest/manifest.h"
#include "testing/child_process.h"
#include "testing/files.h"

namespace tw {
namespace {

using testing::slurp;
using testing::writeFile;

testing::Outcome publish(std::vector<std::string> args) {
  args.insert(args.begin(), TAMBLE_PUBLISH_EXE);
  return testing::runProgram(args);
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(PublishChunkIndexes, ReleaseWritesThemOncePerLargeFileAndVerifyChecksThem) {
  testing::TempDir t;
  const std::string pub = slurp(UPDATE_TEST_PUB).substr(0, 44);
  const std::string big = randomBytes(2 << 20, 1);
  writeFile(t / "game/index.html", "<p>v2</p>");
  writeFile(t / "game/big.data", big);
  writeFile(t / "game/again/big.data", big);  // the same bytes: one index
  writeFile(t / "game/edge.bin", randomBytes(minIndexedSize - 1, 2));
  // Each change of files is released under a higher version (the same version with other files
  // is refused).
  int version = 2;
  auto release = [&] {
    auto r = publish({"release", t / "game", UPDATE_TEST_KEY, t / "site", "--version", std::to_string(version), "--prune"});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  release();
  const std::string indexPath = t / ("site/" + chunkIndexPath(sha256Hex(big)));
  const std::string index = slurp(indexPath);
  ASSERT_TRUE(decodeChunkIndex(index, static_cast<int64_t>(big.size())));
  auto m = parseManifest(slurp(t / "site/updates/manifest.json"));
  ASSERT_TRUE(m);
  for (const auto& e : (*m)->Files) {
    SCOPED_TRACE(e.P);
    EXPECT_EQ(e.D.has_value(), e.S >= minIndexedSize);
    if (e.D) {
      EXPECT_EQ(e.D->H, sha256Hex(index));
      EXPECT_EQ(e.D->S, static_cast<int64_t>(index.size()));
    }
  }
  size_t published = 0;
  for (const auto& entry : std::filesystem::directory_iterator(t / "site/updates/chunks")) published += entry.is_regular_file();
  EXPECT_EQ(published, 1u);
  auto v = publish({"verify", pub, t / "site/updates/manifest.json"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("\nchunk indexes 2\n"), std::string::npos) << v.out;

  // A second run changes nothing; a changed file gets a new index and the old one is pruned.
  auto before = testing::snapshot(t / "site");
  release();
  EXPECT_EQ(testing::snapshot(t / "site"), before);
  std::string changed = big;
  changed[1 << 20] ^= 1;
  writeFile(t / "game/big.data", changed);
  ++version;
  release();
  EXPECT_TRUE(testing::exists(t / ("site/" + chunkIndexPath(sha256Hex(changed)))));
  EXPECT_TRUE(testing::exists(indexPath));  // again/big.data still has the old bytes
  writeFile(t / "game/again/big.data", changed);
  ++version;
  release();
  EXPECT_FALSE(testing::exists(indexPath));

  // What verify refuses: an index whose bytes are not the signed ones, and a game file on the
  // server that the index does not describe.
  const std::string current = t / ("site/" + chunkIndexPath(sha256Hex(changed)));
  const std::string good = slurp(current);
  std::string flipped = good;
  flipped[40] ^= 1;
  writeFile(current, flipped);
  v = publish({"verify", pub, t / "site/updates/manifest.json"});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find(current + " (chunk index of again/big.data): size or sha256 does not match the signed manifest"),
            std::string::npos)
      << v.err;
  writeFile(current, good);
  writeFile(t / "site/play/big.data", randomBytes(changed.size(), 3));
  v = publish({"verify", pub, t / "site/updates/manifest.json"});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find(current + " (chunk index of big.data): does not describe " + t / "site/play/big.data"),
            std::string::npos)
      << v.err;
}

}  // namespace
}  // namespace tw
