#include "base/dir_view.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "testing/files.h"


namespace tw {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// A baseline-like tree in a fresh temporary folder:
//   game/index.html, game/sub/real.txt, game/sub/deeper/x.txt
//   outside/secret.txt (beside game, never reachable through the view)
class DirViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(game + "/index.html", "index");
    writeFile(game + "/sub/real.txt", "real");
    writeFile(game + "/sub/deeper/x.txt", "x");
    writeFile(top + "/outside/secret.txt", "secret");
  }
  void link(const std::string& target, const std::string& at) { fs::create_symlink(target, game + "/" + at); }

  // The file's bytes through the view, or "ERR:" and the error text.
  static std::string read(const DirView& v, std::string_view name) {
    auto r = v.open(name);
    if (!r) return "ERR:" + r.error().text;
    const int fd = r->get();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << name;  // an ordinary blocking descriptor
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_GE(::lseek(fd, 0, SEEK_SET), 0);  // seekable
    return out;
  }

  tw::testing::TempDir tmp;
  std::string top = tmp.path(), game = top + "/game";
};

TEST_F(DirViewTest, RefusesNamesThatLeaveOrAreMalformed) {
  DirView v(game);
  for (const char* name : {"..", "../outside/secret.txt", "sub/../../outside/secret.txt", "sub/../index.html", "/etc/passwd",
                           "", "/", "sub/", "sub//real.txt", "./index.html", "sub/./real.txt"}) {
    EXPECT_EQ(read(v, name), std::string("ERR:open ") + name + ": invalid argument") << name;
  }
  EXPECT_EQ(read(v, std::string_view("index.html\0x", 12)).substr(0, 4), "ERR:");
  EXPECT_FALSE(DirView::validName(top + "/outside/secret.txt"));
  EXPECT_TRUE(DirView::validName("."));
  EXPECT_TRUE(DirView::validName(".well-known/a b/ü.txt"));
  EXPECT_EQ(read(DirView(), "index.html"), "ERR:open index.html: invalid argument");
}

TEST_F(DirViewTest, OpensFilesBelowTheRoot) {
  DirView v(game);
  EXPECT_EQ(read(v, "index.html"), "index");
  EXPECT_EQ(read(v, "sub/real.txt"), "real");
  EXPECT_EQ(read(v, "sub/deeper/x.txt"), "x");
  EXPECT_EQ(read(v, "missing.txt"), "ERR:open missing.txt: No such file or directory");
  EXPECT_EQ(read(v, "sub/missing/x.txt"), "ERR:open sub/missing/x.txt: No such file or directory");
  EXPECT_EQ(read(v, "index.html/x"), "ERR:open index.html/x: Not a directory");
  EXPECT_EQ(read(v, "sub"), "ERR:open sub: Is a directory");
  // The root itself is ".".
  auto root = v.open(".");
  ASSERT_TRUE(root);
  struct stat st {};
  ASSERT_EQ(::fstat(root->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Copies share the open root.
  DirView copy = v;
  EXPECT_EQ(read(copy, "sub/real.txt"), "real");
}

TEST_F(DirViewTest, FollowsLinksThatStayInside) {
  link("sub/real.txt", "to-real.txt");                  // relative, into a subfolder
  link("../index.html", "sub/up.txt");                  // relative, up but not out
  link("sub", "subdir");                                // a folder link
  link("deeper/../real.txt", "sub/twisty.txt");         // ".." after a real folder
  link(game + "/sub/real.txt", "absolute-inside.txt");  // absolute, into the root
  link("to-real.txt", "chain.txt");                     // a link to a link
  DirView v(game);
  EXPECT_EQ(read(v, "to-real.txt"), "real");
  EXPECT_EQ(read(v, "sub/up.txt"), "index");
  EXPECT_EQ(read(v, "subdir/real.txt"), "real");
  EXPECT_EQ(read(v, "subdir/deeper/x.txt"), "x");
  EXPECT_EQ(read(v, "subdir/up.txt"), "index");
  EXPECT_EQ(read(v, "sub/twisty.txt"), "real");
  EXPECT_EQ(read(v, "absolute-inside.txt"), "real");
  EXPECT_EQ(read(v, "chain.txt"), "real");
}

TEST_F(DirViewTest, RefusesLinksThatLeadOutside) {
  link(top + "/outside/secret.txt", "abs.txt");  // absolute, elsewhere
  link("../outside/secret.txt", "rel.txt");      // relative, out of the root
  link("../../outside/secret.txt", "sub/rel2.txt");
  link(top + "/outside", "outdir");  // a folder link elsewhere
  link("../outside", "outdir2");
  link("rel.txt", "chain.txt");        // inside, then out
  link("/etc/hostname", "system.txt");  // anywhere else on the machine
  link(game + "/../outside/secret.txt", "dotdot-abs.txt");
  DirView v(game);
  for (const char* name : {"abs.txt", "rel.txt", "sub/rel2.txt", "outdir/secret.txt", "outdir2/secret.txt", "chain.txt",
                           "system.txt", "dotdot-abs.txt"}) {
    EXPECT_EQ(read(v, name), std::string("ERR:open ") + name + ": path escapes from parent") << name;
  }
}

TEST_F(DirViewTest, RootReachedThroughALink) {
  fs::create_directory_symlink(game, top + "/game-link");
  DirView v(top + "/game-link");
  link(top + "/game-link/sub/real.txt", "via-given-root.txt");
  EXPECT_EQ(read(v, "index.html"), "index");
  EXPECT_EQ(read(v, "via-given-root.txt"), "real");
  // Leaving the root is refused even when the path would come back into it.
  link("../../game/index.html", "sub/back-in.txt");
  EXPECT_EQ(read(v, "sub/back-in.txt"), "ERR:open sub/back-in.txt: path escapes from parent");
}

TEST_F(DirViewTest, LinkLoopsAndSpecialFiles) {
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  link("self/x", "self");
  ASSERT_EQ(::mkfifo((game + "/pipe").c_str(), 0644), 0);
  link("pipe", "to-pipe");
  DirView v(game);
  EXPECT_EQ(read(v, "loop-a"), "ERR:open loop-a: Too many levels of symbolic links");
  EXPECT_EQ(read(v, "self/x"), "ERR:open self/x: Too many levels of symbolic links");
  // A named pipe would block an ordinary open until a writer came; it is refused at once.
  EXPECT_EQ(read(v, "pipe"), "ERR:open pipe: not a regular file");
  EXPECT_EQ(read(v, "to-pipe"), "ERR:open to-pipe: not a regular file");
}

TEST_F(DirViewTest, MissingRootOpensNothingUntilItExists) {
  DirView v(top + "/later");
  EXPECT_EQ(read(v, "index.html").substr(0, 21), "ERR:open index.html: ");
  writeFile(top + "/later/index.html", "late");
  EXPECT_EQ(read(v, "index.html"), "late");
}

}  // namespace
}  // namespace tw
