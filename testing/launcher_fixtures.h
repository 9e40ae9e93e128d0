// Fixtures for the launcher's tests: a small baseline game, the address line the launcher
// prints and its update status record.
#pragma once

#include <string>

namespace tw::testing {

extern const std::string indexPage;

// folder/game/index.html and folder/baseline.json describing it (version `version`).
void writeBaseline(const std::string& folder, int version = 1);

// The port in "http://127.0.0.1:PORT/index.html\n"; -1 when the line is not of that form.
int urlPort(const std::string& line);

// The status record at `statusUrl` (a launcher's /__update) once a check has ended, as
// "uptodate" or "error"; waits a bounded time and is empty when none ended.
std::string statusAfterCheck(const std::string& statusUrl);

}  // namespace tw::testing
