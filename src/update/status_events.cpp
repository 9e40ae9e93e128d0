/*
 * Turns the events of an update check into edits of the shared status record. Each method hands
 * one lambda to the holder's set, which runs it under the holder's lock, so a snapshot shows all
 * of an event's fields changed or none. Beginnings and ends move State; the events between them
 * touch only their own fields.
 */
#include "update/status_events.h"

#include <ctime>

namespace tw {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void StatusEvents::checkBegins() {
  st_.set([](updateSnapshot& s) {
    s.State = UpdatePhase::checking;
    s.Error.clear();
  });
}

void StatusEvents::noManifest(const Error& e) {
  // The clock is read in the capture, before set takes the lock.
  st_.set([&e, t = now()](updateSnapshot& s) {
    s.State = UpdatePhase::error;
    s.Error = e.text;
    s.Checked = t;
  });
}

void StatusEvents::downloadBegins() {
  st_.set([](updateSnapshot& s) {
    s.State = UpdatePhase::downloading;
    s.Progress = 0;
  });
}

void StatusEvents::fileFinished(double fraction) {
  st_.set([fraction](updateSnapshot& s) { s.Progress = fraction; });
}

void StatusEvents::contentStaged(const Manifest& m) {
  st_.set([&m](updateSnapshot& s) {
    s.ContentReady = true;
    s.ContentVersion = m.Version;
    s.ContentName = m.Name;
    s.Notes = m.Notes;
  });
}

void StatusEvents::launcherReplaced(int64_t version) {
  st_.set([version](updateSnapshot& s) {
    s.LauncherReady = true;
    s.LauncherVersion = version;
  });
}

// Success does not touch Error: it relies on checkBegins having emptied it.
void StatusEvents::checkEnds(const Result<void>& outcome) {
  st_.set([&outcome, t = now()](updateSnapshot& s) {
    s.Checked = t;
    s.Progress = 0;
    if (outcome) {
      s.State = UpdatePhase::uptodate;
    } else {
      s.State = UpdatePhase::error;
      s.Error = outcome.error().text;
    }
  });
}

}  // namespace tw
