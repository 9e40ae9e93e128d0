/*
 * Checks the PATH search, the plain run, the environment changes and the version query against
 * small shell scripts written to a temporary folder. Most tests point PATH at that folder, run a
 * script, then compare the error text or the files the script left behind. Files are needed
 * because a plain run sends the child's output to the null device. Changes to process-wide state,
 * such as the working folder and signal settings, are undone before the assertions that follow
 * them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/error_text.h"
#include "testing/files.h"
#include "testing/stand_ins.h"


namespace tw::platform {
namespace {

using tw::testing::errorText;
using tw::testing::recordedArgs;
using tw::testing::ScopedEnv;
using tw::testing::TempDir;
using tw::testing::writeFile;
using tw::testing::writeRecorder;

TEST(LookPath, SearchOrderAndRefusals) {
  TempDir t;
  writeFile(t / "a/tool", "#!/bin/sh\n", 0644);               // not executable: skipped
  std::filesystem::create_directories(t / "b/tool");          // a folder: skipped
  writeFile(t / "c/tool", "#!/bin/sh\n", 0755);               // the one found
  writeFile(t / "d/tool", "#!/bin/sh\n", 0755);               // later in PATH
  writeFile(t / "rel/only", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", t / "a:" + t / "b:" + t / "c:" + t / "d");
    auto got = lookPath("tool");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, t / "c/tool");
    EXPECT_EQ(lookPath("xdg-open").error().text, "exec: \"xdg-open\": executable file not found in $PATH");
    EXPECT_EQ(*lookPath("./anything"), "./anything");  // a name with a slash is used as given
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_EQ(lookPath("tool").error().text, "exec: \"tool\": executable file not found in $PATH");
  }
  {
    ScopedEnv path("PATH", nullptr);
    // Even sh is not found: lookPath has no default folder list to fall back on when PATH gives
    // nothing.
    EXPECT_FALSE(lookPath("sh").ok());
  }
  {
    // Found only through a relative PATH element (the working folder): refused.
    std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir((t / "rel").c_str()), 0);
    // The leading colon makes an empty first element, which lookPath reads as the working folder.
    // The candidate is then "./only", which exists there but does not begin with a slash.
    ScopedEnv path("PATH", ":/nonexistent");
    auto got = lookPath("only");
    ASSERT_EQ(::chdir(before.c_str()), 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "exec: \"only\": cannot run executable found relative to current directory");
  }
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
  TempDir t;
  writeRecorder(t / "rec", t / "args");
  // Holds characters that a shell would split, expand or unquote, plus an empty argument. The
  // first item is only the name looked up and seen as args[0], so the expected list starts at the
  // second.
  std::vector<std::string> args = {
      "rec", "-leading-dash", "--", "with \"quotes\"", "back\\slash\\", "two\nlines", "", "$HOME `id` ;|&*",
      "accentué « x »"};
  ScopedEnv path("PATH", t.path());
  auto ran = runProcess(args);
  ASSERT_TRUE(ran.ok()) << ran.error().text;
  std::vector<std::string> want(args.begin() + 1, args.end());
  EXPECT_EQ(recordedArgs(t / "args"), want);
}

TEST(RunProcess, OutcomeTexts) {
  TempDir t;
  writeFile(t / "ok", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(t / "three", "#!/bin/sh\nexit 3\n", 0755);
  writeFile(t / "killed", "#!/bin/sh\nkill -KILL $$\n", 0755);
  writeFile(t / "noshebang", "exit 0\n", 0755);
  std::filesystem::create_directories(t / "folder");
  ScopedEnv path("PATH", t.path());
  EXPECT_TRUE(runProcess({"ok"}).ok());
  EXPECT_EQ(errorText(runProcess({"three"})), "exit status 3");
  EXPECT_EQ(errorText(runProcess({"killed"})), "signal: killed");
  EXPECT_EQ(errorText(runProcess({"missing"})), "exec: \"missing\": executable file not found in $PATH");
  // Calls startProcess directly, since lookPath would pass over a folder and report it as not
  // found. Only the start of the text is compared, leaving the system's reason open.
  auto folder = startProcess(t / "folder", {"folder"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text.rfind("fork/exec " + t / "folder" + ": ", 0), 0u) << folder.error().text;
  // A script without an interpreter line is refused by the system; no shell is tried in its place.
  EXPECT_FALSE(startProcess(t / "noshebang", {"noshebang"}).ok());
  EXPECT_FALSE(startProcess(t / "missing", {"missing"}).ok());
}

TEST(RunProcess, NullStreamsInheritedEnvironmentDefaultSignals) {
  if (!tw::testing::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  TempDir t;
  writeFile(t / "probe",
            "#!/bin/sh\n"
            "fds=$(/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
            "printf '%s\\n' \"$fds\" > '" + t / "fds" + "'\n"
            "printf '%s' \"$TAMBLE_PROBE_VAR\" > '" + t / "env" + "'\n"
            "kill -INT $$\n"
            "exit 0\n",
            0755);
  ScopedEnv var("TAMBLE_PROBE_VAR", "inherited value");
  ScopedEnv path("PATH", t.path());
  // The launcher may ignore or block signals; its children start with the defaults.
  struct sigaction ign {}, old {};
  // SIGINT is both ignored and blocked around the run. If either setting reached the probe, its
  // own kill -INT would not end it and it would go on to exit 0, so "signal: interrupt" shows that
  // both were reset.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto ran = runProcess({"probe"});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(errorText(ran), "signal: interrupt");
  EXPECT_EQ(tw::testing::slurp(t / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(tw::testing::slurp(t / "env"), "inherited value");
}

// The child's environment: the launcher's, with the given variables set over it.
TEST(RunProcess, ChangedEnvironment) {
  ScopedEnv kept("TAMBLE_PROBE_KEPT", "k");
  ScopedEnv replaced("TAMBLE_PROBE_SET", "before");
  ScopedEnv absent("TAMBLE_PROBE_NEW", nullptr);
  // Collects every entry of a name, so a leftover duplicate would make the comparison fail as
  // surely as a wrong value.
  auto find = [](const std::vector<std::string>& env, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : env)
      if (e.rfind(name + "=", 0) == 0) out.push_back(e);
    return out;
  };
  // The second value contains an equals sign itself: the name ends at the first one, and the rest,
  // "a=b", is the value.
  const auto env = environmentWith({"TAMBLE_PROBE_SET=after", "TAMBLE_PROBE_NEW=a=b"});
  EXPECT_EQ(find(env, "TAMBLE_PROBE_KEPT"), std::vector<std::string>{"TAMBLE_PROBE_KEPT=k"});
  EXPECT_EQ(find(env, "TAMBLE_PROBE_SET"), std::vector<std::string>{"TAMBLE_PROBE_SET=after"});
  EXPECT_EQ(find(env, "TAMBLE_PROBE_NEW"), std::vector<std::string>{"TAMBLE_PROBE_NEW=a=b"});
  EXPECT_EQ(find(env, "TAMBLE_PROBE"), std::vector<std::string>{});  // a name is matched whole

  TempDir t;
  writeFile(t / "probe", "#!/bin/sh\nprintf '%s|%s' \"$TAMBLE_PROBE_KEPT\" \"$TAMBLE_PROBE_SET\" > '" + t / "env" + "'\n",
            0755);
  ScopedEnv path("PATH", t.path());
  ASSERT_TRUE(runProcess({"probe"}, -1, {"TAMBLE_PROBE_SET=after"}).ok());
  EXPECT_EQ(tw::testing::slurp(t / "env"), "k|after");
  // The second run passes no changes and sees "before" again, so the first run altered only its
  // child's environment and not the launcher's.
  ASSERT_TRUE(runProcess({"probe"}).ok());
  EXPECT_EQ(tw::testing::slurp(t / "env"), "k|before");
}

// Asking real programs (small scripts) for their version.
TEST(ProgramVersion, GivesThePrintedNumberOrWhyNot) {
  using std::chrono::milliseconds;
  // The long answer is 2000 lines of 11 bytes, 22000 in all; 64 are kept, and the line feed inside
  // them makes it no version. The background sleep keeps the pipe open after the shell has ended,
  // yet 5 is returned because an empty poll after that end finishes the read. In the last case the
  // shell waits for its sleep, so both have to be killed at the limit.
  const struct {
    const char* name;
    std::string script;  // body of a shell script
    std::string want;    // the number, or the error text
  } cases[] = {
      {"a version", "echo 42", "42"},
      {"a version without a line feed", "printf 7", "7"},
      {"its arguments", "[ \"$1\" = -version ] && echo 3", "3"},
      {"nothing", "exit 0", "printed no version"},
      {"words", "echo tamblewick 2", "printed no version"},
      {"a negative number", "echo -2", "printed no version"},
      {"a long answer", "i=0; while [ $i -lt 2000 ]; do echo 1111111111; i=$((i+1)); done", "printed no version"},
      {"a failure", "echo 2; exit 3", "exit status 3"},
      {"a signal", "kill -9 $$", "signal: killed"},
      {"a child left holding the output", "/bin/sleep 30 & echo 5", "5"},
      {"a hang", "echo 2; exec /bin/sleep 30", "no answer within 500 ms"},
      {"a hang in a child", "/bin/sleep 30; echo 2", "no answer within 500 ms"},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten and run at once in each case, the situation in which a file may
    // briefly be busy; outputOf retries that within its limit.
    writeFile(t / "prog", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto v = programVersion(t / "prog", milliseconds(500));
    EXPECT_EQ(v ? std::to_string(*v) : v.error().text, c.want);
  }
  // programVersion does not search PATH, so the missing execute permission shows up as a spawn
  // error and not as "not found".
  writeFile(t / "text", "2\n", 0644);
  auto notRunnable = programVersion(t / "text", milliseconds(500));
  ASSERT_FALSE(notRunnable);
  EXPECT_EQ(notRunnable.error().text, "fork/exec " + t / "text" + ": Permission denied");
  // Executable by its mode, but neither a binary nor a script with an interpreter line, like a web
  // page saved in place of a program.
  writeFile(t / "html", "<!doctype html>\n", 0755);
  auto html = programVersion(t / "html", milliseconds(500));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text, "fork/exec " + t / "html" + ": Exec format error");
}

}  // namespace
}  // namespace tw::platform
