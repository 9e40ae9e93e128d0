#include "platform/output_capture.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/files.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
using tw::testing::slurp;
using tw::testing::TempDir;
using tw::testing::writeFile;

// Runs the shell text as a child whose standard error the capture keeps; gives the capture.
std::unique_ptr<OutputCapture> runCaptured(const std::string& file, bool truncate, const std::string& title,
                                           size_t limit, const std::string& script) {
  auto capture = OutputCapture::start(file, truncate, title, limit);
  EXPECT_TRUE(capture.ok());
  auto pid = startProcess("/bin/sh", {"sh", "-c", script}, (*capture)->writeEnd());
  (*capture)->closeWriteEnd();
  EXPECT_TRUE(pid.ok());
  EXPECT_TRUE(waitProcess(*pid).ok());
  return std::move(*capture);
}

TEST(OutputCapture, KeepsTheFirstBytesInTheFileAndInMemory) {
  TempDir t;
  writeFile(t / "out.log", "from before\n");
  // Far more than the pipe holds: the child must never block, and only the start is kept.
  auto c = runCaptured(t / "out.log", true, "first", 100,
                       "printf 'hello\\n' >&2; i=0; while [ $i -lt 2000 ]; do printf '%0100d\\n' $i >&2; "
                       "i=$((i+1)); done");
  const std::string kept = c->collect(10s);
  EXPECT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.rfind("hello\n0000", 0), 0u);
  EXPECT_EQ(slurp(t / "out.log"), "== first\n" + kept);

  auto second = runCaptured(t / "out.log", false, "", 100, "printf 'again' >&2");
  EXPECT_EQ(second->collect(10s), "again");
  EXPECT_EQ(slurp(t / "out.log"), "== first\n" + kept + "again");
}

// A process the child left behind still holds the pipe: what the child wrote is given once
// the grace has passed, without waiting for that process.
TEST(OutputCapture, CollectDoesNotWaitForWhatTheChildLeftBehind) {
  TempDir t;
  auto c = runCaptured(t / "out.log", true, "", 1000, "printf 'said' >&2; /bin/sleep 5 & exit 0");
  EXPECT_EQ(c->collect(200ms), "said");
  // No file at all: the words are kept in memory alone.
  auto m = runCaptured(t / "no/such/folder/out.log", true, "x", 1000, "printf 'kept' >&2");
  EXPECT_EQ(m->collect(10s), "kept");
}

}  // namespace
}  // namespace tw::platform
