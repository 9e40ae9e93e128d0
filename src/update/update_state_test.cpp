/*
 * Pins down the JSON text of the update status record and the behaviour of its holder when one
 * thread uses it. The JSON cases compare whole strings, so key order, left-out keys, number format
 * and the closing line feed are all fixed, and a wanted change of format means changing these
 * literals too. The holder's tests then make changes through set and promoted and look at the
 * result through snapshot or the observer. With a single thread, the observer has run by the time
 * the change returns, so nothing here waits.
 */
#include "update/update_state.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Leaves all other fields at their defaults, so a case states just what differs from a new record.
updateSnapshot fresh(int64_t current) {
  updateSnapshot s;
  s.CurrentVersion = current;
  return s;
}

// An empty Error, ContentName or Notes leaves its key out altogether, while numbers and booleans
// are written even when zero or false.
TEST(UpdateStatusJson, Table) {
  struct Case {
    const char* name;
    updateSnapshot rec;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh start serving version 3", fresh(3),
                   "{\"state\":\"idle\",\"currentVersion\":3,\"contentReady\":false,\"contentVersion\":0,"
                   "\"launcherReady\":false,\"launcherVersion\":0,\"progress\":0,\"checked\":0}\n"});
  {
    updateSnapshot s = fresh(4);
    s.State = UpdatePhase::uptodate;
    s.ContentReady = true;
    s.ContentVersion = 5;
    s.ContentName = "Printemps";
    s.Notes = {"Nouveaux niveaux", "Moins de bugs"};
    s.LauncherReady = true;
    s.LauncherVersion = 2;
    s.Checked = 1781234567;
    cases.push_back({"everything set", s,
                     "{\"state\":\"uptodate\",\"currentVersion\":4,\"contentReady\":true,\"contentVersion\":5,"
                     "\"contentName\":\"Printemps\",\"notes\":[\"Nouveaux niveaux\",\"Moins de bugs\"],"
                     "\"launcherReady\":true,\"launcherVersion\":2,\"progress\":0,\"checked\":1781234567}\n"});
  }
  {
    updateSnapshot s = fresh(-7);
    s.State = UpdatePhase::error;
    // The line feed, the quotes and the backslash must come out as two-character escapes, or the
    // text would end the JSON string early or make it invalid.
    s.Error = "https://a.example: signature does not match\nlauncher: \"x\"\\y";
    s.Checked = -1;
    cases.push_back({"error kept, negative integers", s,
                     "{\"state\":\"error\",\"error\":\"https://a.example: signature does not match\\nlauncher: "
                     "\\\"x\\\"\\\\y\",\"currentVersion\":-7,\"contentReady\":false,\"contentVersion\":0,"
                     "\"launcherReady\":false,\"launcherVersion\":0,\"progress\":0,\"checked\":-1}\n"});
  }
  // `text` serves both as the case's name and as the expected number, spliced in without quotes.
  auto progress = [](double p, const char* text) {
    updateSnapshot s = fresh(1);
    s.State = UpdatePhase::downloading;
    s.Progress = p;
    return Case{text, s,
                std::string("{\"state\":\"downloading\",\"currentVersion\":1,\"contentReady\":false,"
                            "\"contentVersion\":0,\"launcherReady\":false,\"launcherVersion\":0,\"progress\":") +
                    text + ",\"checked\":0}\n"};
  };
  // Doubles are written with the fewest digits that read back as the same value: sixteen for 1/3,
  // one for 0.5.
  cases.push_back(progress(1.0 / 3, "0.3333333333333333"));
  cases.push_back(progress(0.5, "0.5"));
  cases.push_back(progress(1, "1"));
  cases.push_back(progress(0, "0"));
  // The exponent form starts below 1e-6, and its exponent has no padding zero: 1e-7, not 1e-07.
  cases.push_back(progress(1e-7, "1e-7"));
  cases.push_back(progress(1e-6, "0.000001"));
  cases.push_back(progress(2.5e-7, "2.5e-7"));
  cases.push_back(progress(1.2345e-10, "1.2345e-10"));
  // The sum is not the double nearest 0.3, so it takes 17 digits to tell the two apart.
  cases.push_back(progress(0.1 + 0.2, "0.30000000000000004"));
  cases.push_back(progress(123456.75, "123456.75"));
  // Large values change form at 1e21, with a plus sign in the exponent; 1e20 is still written out
  // in full.
  cases.push_back(progress(1e21, "1e+21"));
  cases.push_back(progress(1e20, "100000000000000000000"));

  auto named = [](std::string name, const char* json) {
    updateSnapshot s = fresh(1);
    s.ContentName = std::move(name);
    return Case{json, s,
                std::string("{\"state\":\"idle\",\"currentVersion\":1,\"contentReady\":false,\"contentVersion\":0,"
                            "\"contentName\":") +
                    json + ",\"launcherReady\":false,\"launcherVersion\":0,\"progress\":0,\"checked\":0}\n"};
  };
  // Angle brackets and the ampersand are escaped, so the text cannot close a tag if it is placed
  // inside HTML.
  cases.push_back(named("<b>Tom & Jerry</b>", "\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\""));
  cases.push_back(named("a\tb\nc\rd\be\ff", "\"a\\tb\\nc\\rd\\be\\ff\""));
  // The zero byte is appended separately because a C string would end at it. DEL (0x7f) is not
  // among the characters JSON requires to be escaped and passes through as it is.
  cases.push_back(named(std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), "\"\\u0001\\u001f\x7f\\u0000\""));
  cases.push_back(named("Été, 日本, 🎮", "\"Été, 日本, 🎮\""));
  cases.push_back(named("line\u2028para\u2029end", "\"line\\u2028para\\u2029end\""));
  cases.push_back(named("bad \xff byte", "\"bad \\ufffd byte\""));
  // A cut three-byte sequence: one replacement per byte. Overlong forms and encoded
  // surrogates are not well-formed either.
  cases.push_back(named("\xe2\x82 x \xe2\x82", "\"\\ufffd\\ufffd x \\ufffd\\ufffd\""));
  // An overlong two-byte form of "/".
  cases.push_back(named("\xc0\xaf", "\"\\ufffd\\ufffd\""));
  // The three-byte form of the surrogate U+D800.
  cases.push_back(named("\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""));
  // This would decode to U+110000, one past the last code point.
  cases.push_back(named("\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""));
  // A genuine U+FFFD in the input is well-formed and keeps its three bytes; the escaped form
  // appears for replaced bytes.
  cases.push_back(named("\xef\xbf\xbd ok", "\"\xef\xbf\xbd ok\""));
  // A four-byte character cut at the very end of the string, where decoding must not read past the
  // last byte.
  cases.push_back(named("\xf0\x9f\x8e", "\"\\ufffd\\ufffd\\ufffd\""));
  {
    updateSnapshot s = fresh(1);
    // The list decides whether the key is written, not its contents: an empty note stays as "".
    s.Notes = {"", "<x>"};
    cases.push_back({"notes with an empty note", s,
                     "{\"state\":\"idle\",\"currentVersion\":1,\"contentReady\":false,\"contentVersion\":0,"
                     "\"notes\":[\"\",\"\\u003cx\\u003e\"],\"launcherReady\":false,\"launcherVersion\":0,"
                     "\"progress\":0,\"checked\":0}\n"});
  }
  for (const auto& c : cases) EXPECT_EQ(toJson(c.rec), c.want) << c.name;
}

TEST(UpdateState, CreationSnapshotSetPromoted) {
  updateState st(3);
  EXPECT_EQ(toJson(st.snapshot()),
            "{\"state\":\"idle\",\"currentVersion\":3,\"contentReady\":false,\"contentVersion\":0,"
            "\"launcherReady\":false,\"launcherVersion\":0,\"progress\":0,\"checked\":0}\n");
  EXPECT_FALSE(st.trigger);

  st.set([](updateSnapshot& r) {
    r.State = UpdatePhase::downloading;
    r.Progress = 0.25;
  });
  st.set([](updateSnapshot& r) {
    r.ContentReady = true;
    r.ContentVersion = 4;
    r.ContentName = "quatre";
    r.Notes = {"n1"};
  });
  updateSnapshot before = st.snapshot();
  // A snapshot shares nothing with the holder.
  st.set([](updateSnapshot& r) {
    r.Notes.push_back("n2");
    r.ContentName += "!";
    r.State = UpdatePhase::uptodate;
    r.Progress = 0;
  });
  EXPECT_EQ(before.Notes, std::vector<std::string>{"n1"});
  EXPECT_EQ(before.ContentName, "quatre");
  EXPECT_EQ(before.State, UpdatePhase::downloading);
  EXPECT_EQ(before.Progress, 0.25);

  // The version moves from 3 to 4 and the ready flag is cleared in one change.
  st.promoted(4);
  updateSnapshot after = st.snapshot();
  EXPECT_EQ(after.CurrentVersion, 4);
  EXPECT_FALSE(after.ContentReady);
  // What was staged stays after the promotion.
  EXPECT_EQ(after.ContentVersion, 4);
  EXPECT_EQ(after.ContentName, "quatre!");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(after.Notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(after.State, UpdatePhase::uptodate);
}

// The observer hears of the changes that matter to a reader of the log, with the record as
// each left it, outside the holder's lock (it may read the holder).
TEST(UpdateState, ObserverHearsOfStateChanges) {
  updateState st(3);
  std::vector<std::string> heard;
  st.observer = [&](const updateSnapshot& r) {
    updateSnapshot now = st.snapshot();  // would deadlock under the lock
    // An empty Error still adds its separator, hence the two spaces in "checking  3".
    heard.push_back(std::string(stateText(r.State)) + " " + r.Error + " " + std::to_string(r.CurrentVersion) + " " +
                    (r.ContentReady ? "ready" : "-") + " " + (now.State == r.State ? "same" : "moved"));
  };
  st.set([](updateSnapshot& r) { r.State = UpdatePhase::checking; });
  st.set([](updateSnapshot& r) { r.State = UpdatePhase::checking; });  // no change
  st.set([](updateSnapshot& r) { r.State = UpdatePhase::downloading; });
  st.set([](updateSnapshot& r) { r.Progress = 0.5; });  // progress alone is not told
  st.set([](updateSnapshot& r) { r.ContentReady = true; });
  st.set([](updateSnapshot& r) {
    r.State = UpdatePhase::error;
    r.Error = "https://u/x: 404 Not Found";
  });
  // Changes both CurrentVersion and ContentReady, yet the observer is called once.
  st.promoted(4);
  // Seven changes give five entries: the repeated "checking" and the change of Progress are
  // missing.
  EXPECT_EQ(heard, (std::vector<std::string>{"checking  3 - same", "downloading  3 - same", "downloading  3 ready same",
                                             "error https://u/x: 404 Not Found 3 ready same",
                                             "error https://u/x: 404 Not Found 4 - same"}));
}

}  // namespace
}  // namespace tw
