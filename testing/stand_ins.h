// Stand-in programs (shell scripts) that record their arguments, for the commands this machine
// lacks or that a test must not really run: dialogs, the default-browser command.
#pragma once

#include <string>
#include <vector>

namespace tw::testing {

// A stand-in program that writes its arguments, each followed by a zero byte, to `record`,
// then runs `then` (shell text, e.g. "exec /bin/sleep 1", "exit 3"). It uses shell built-ins
// only, so it works with any PATH; name other programs by their full path.
void writeRecorder(const std::string& path, const std::string& record, const std::string& then = "");

// The arguments a recorder wrote; empty when it never ran.
std::vector<std::string> recordedArgs(const std::string& record);

// A stand-in browser that writes `stderrText` to its standard error and then runs `then`
// (shell text: "exit 1", "kill -SEGV $$", "exec /bin/sleep 1"). A browser that cannot start
// says why on its standard error and ends at once, as Chromium does without a display or as
// root.
void writeStandInBrowser(const std::string& path, const std::string& stderrText, const std::string& then);

// Stand-ins for the dialog programs of both platforms (`zenity` on Linux, `osascript` on
// macOS) in `bin`, recording the dialog they were asked to show into `recordsDir`.
struct DialogStandIns {
  std::string records;
  DialogStandIns(const std::string& bin, const std::string& recordsDir);
  // The message shown, or empty when no dialog was shown.
  std::string text() const;
};

// Stand-ins for the default-browser commands of both platforms (`xdg-open`, `open`) in `bin`,
// recording their arguments into `record` and then running `then`.
void writeDefaultBrowserStandIns(const std::string& bin, const std::string& record, const std::string& then = "");

}  // namespace tw::testing
