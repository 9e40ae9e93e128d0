/*
 * Writes shell scripts that take the place of real programs, and reads back the arguments they
 * recorded. Arguments are separated by zero bytes, which cannot occur inside one, so spaces,
 * newlines and empty arguments survive the way from script to recordedArgs.
 */
#include "testing/stand_ins.h"

#include "testing/files.h"

namespace tw::testing {

void writeRecorder(const std::string& path, const std::string& record, const std::string& then) {
  // Without arguments printf would still print one zero byte, read back as one empty argument, so
  // that case just empties the file. `record` stands in single quotes and must not contain one.
  writeFile(path,
            "#!/bin/sh\n"
            // One write of the whole record: a reader polling it never sees some arguments only.
            "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" > '" + record + "'; else : > '" + record + "'; fi\n" +
                then + "\n",
            0755);
}

namespace {

std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed and reopened around
  // it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void writeStandInBrowser(const std::string& path, const std::string& stderrText, const std::string& then) {
  writeFile(path, "#!/bin/sh\nprintf '%s' " + singleQuoted(stderrText) + " >&2\n" + then + "\n", 0755);
}

std::vector<std::string> recordedArgs(const std::string& record) {
  std::vector<std::string> out;
  if (!exists(record)) return out;
  std::string data = slurp(record);
  size_t i = 0;
  while (i < data.size()) {
    size_t j = data.find('\0', i);
    if (j == std::string::npos) j = data.size();
    out.push_back(data.substr(i, j - i));
    // Stepping past the zero byte keeps empty arguments: "a", zero, zero yields "a" and "".
    i = j + 1;
  }
  return out;
}

DialogStandIns::DialogStandIns(const std::string& bin, const std::string& recordsDir) : records(recordsDir) {
  writeRecorder(bin + "/zenity", records + "/dialog-zenity");
  writeRecorder(bin + "/osascript", records + "/dialog-osascript");
}

std::string DialogStandIns::text() const {
  auto args = recordedArgs(records + "/dialog-zenity");
  if (args.size() == 4 && args[3].rfind("--text=", 0) == 0) return args[3].substr(7);
  args = recordedArgs(records + "/dialog-osascript");
  const std::string head = "display dialog \"", tail = "\" with title";
  if (args.size() != 2 || args[1].rfind(head, 0) != 0) return "";
  std::string text;
  for (size_t i = head.size(); i < args[1].size() && args[1].compare(i, tail.size(), tail) != 0; ++i) {
    // Takes the character after a backslash as it is, so an escaped quote neither ends the message
    // nor keeps its backslash: \"hi\" becomes "hi".
    if (args[1][i] == '\\') ++i;
    text += args[1][i];
  }
  return text;
}

void writeDefaultBrowserStandIns(const std::string& bin, const std::string& record, const std::string& then) {
  // Both names share one record, so a test need not know which was called.
  writeRecorder(bin + "/xdg-open", record, then);
  writeRecorder(bin + "/open", record, then);
}

}  // namespace tw::testing
