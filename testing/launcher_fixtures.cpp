#include "testing/launcher_fixtures.h"

#include <chrono>
#include <thread>

#include "base/sha256.h"
#include "testing/files.h"
#include "testing/loopback.h"

namespace tw::testing {

const std::string indexPage = "<!doctype html><html><body><p>jeu</p></body></html>\n";

void writeBaseline(const std::string& folder, int version) {
  writeFile(folder + "/game/index.html", indexPage);
  writeFile(folder + "/baseline.json",
            "{\"schema\":1,\"version\":" + std::to_string(version) + ",\"name\":\"Essai\",\"files\":[{\"p\":\"index.html\",\"h\":\"" +
                sha256Hex(indexPage) + "\",\"s\":" + std::to_string(indexPage.size()) + "}]}");
}

int urlPort(const std::string& line) {
  const std::string head = "http://127.0.0.1:", tail = "/index.html\n";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

std::string statusAfterCheck(const std::string& statusUrl) {
  for (int i = 0; i < 1200; ++i) {
    std::string s = httpGet(statusUrl).body;
    if (s.find("\"checked\":0") == std::string::npos &&
        (s.find("\"state\":\"uptodate\"") != std::string::npos || s.find("\"state\":\"error\"") != std::string::npos))
      return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace tw::testing
