#include "app/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tw {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "runlog.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t fileSize(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

TEST(RunLog, StaysWithinItsBoundAndKeepsThePreviousFile) {
  Folder f;
  const size_t limit = 2000;
  RunLog log(f / "tamblewick.log", limit);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < 500; ++i) log.write("writer " + std::to_string(w) + " line " + std::to_string(i));
    });
  for (auto& t : writers) t.join();
  log.write("the last line");
  EXPECT_LE(fileSize(f / "tamblewick.log"), limit);
  EXPECT_LE(fileSize(f / "tamblewick.log.1"), limit);
  EXPECT_GT(fileSize(f / "tamblewick.log.1"), limit / 2);  // rotated, not emptied
  EXPECT_FALSE(fs::exists(f / "tamblewick.log.2"));
  const std::string now = slurp(f / "tamblewick.log");
  EXPECT_NE(now.find("] the last line\n"), std::string::npos);
  // Every line is whole: a time, the process, the text.
  std::istringstream lines(slurp(f / "tamblewick.log.1") + now);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), 22u) << line;
    EXPECT_EQ(line[4], '-') << line;
    EXPECT_EQ(line.substr(19, 3), "Z [") << line;
  }
}

TEST(RunLog, AHugeLineIsCut) {
  Folder f;
  RunLog log(f / "run.log", 5000);
  log.write(std::string(100000, 'x'));
  log.write(std::string(100000, 'y'));
  EXPECT_LE(fileSize(f / "run.log"), size_t{RunLog::lineLimit});
  EXPECT_LE(fileSize(f / "run.log.1"), size_t{RunLog::lineLimit});
}

// Two processes (here: two logs) on one file: a log whose file was moved away by the other
// writes to the new file, not on into the old one.
TEST(RunLog, FollowsAFileMovedByAnotherWriter) {
  Folder f;
  RunLog a(f / "run.log", 300), b(f / "run.log", 300);
  for (int i = 0; i < 40; ++i) {
    a.write("from a " + std::to_string(i));
    b.write("from b " + std::to_string(i));
  }
  EXPECT_LE(fileSize(f / "run.log"), 300u);
  EXPECT_LE(fileSize(f / "run.log.1"), 300u);
  EXPECT_NE(slurp(f / "run.log").find("from b 39"), std::string::npos);
}

TEST(RunLog, NoSecretsAndOneEventPerLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"serving http://127.0.0.1:4000/index.html", "serving http://127.0.0.1:4000/index.html"},
      {"bases https://joe:s3cret@upd.example/a,http://10.0.0.1/b?token=abc#x",
       "bases https://upd.example/a,http://10.0.0.1/b"},
      {"https://upd.example/updates/manifest.json?sig=1: 404 Not Found",
       "https://upd.example/updates/manifest.json: 404 Not Found"},
      {"proxy http://user@proxy:3128 failed", "proxy http://proxy:3128 failed"},
      {"a path /x/y@z and :// alone", "a path /x/y@z and :// alone"},
      {"first\nsecond\x1b[1m", "first\n  second?[1m"},
      {"d\xc3\xa9j\xc3\xa0 vu", "d\xc3\xa9j\xc3\xa0 vu"},
  };
  for (const auto& c : cases) EXPECT_EQ(logText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tw
