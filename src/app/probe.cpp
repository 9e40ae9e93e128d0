/*
 * Decides whether a loopback port belongs to this user's launcher with two GETs on one curl
 * handle: the first must return the identity bytes, the second a proof for a challenge made on the
 * spot. Callbacks gather each answer in an Exchange, and the verdict rests on what it holds, not
 * on curl's return code. The search for an owner repeats this test on the recorded port, claiming
 * the area anew between looks.
 */
#include "app/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "app/copy_proof.h"
#include "base/build_info.h"
#include "update/http_client.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds probeTime{1500};
constexpr size_t identityReadLimit = 64;
constexpr size_t proofReadLimit = 128;
constexpr std::chrono::milliseconds ownerPoll{100};

struct Exchange {
  std::string body;
  size_t limit = 0;
  ResponseHead head;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  static_cast<Exchange*>(user)->head.addLine(std::string_view(data, n));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // With a limit of 64 and 60 bytes held, a block of 10 adds 4. The subtraction cannot wrap,
  // because body never grows past limit.
  const size_t take = std::min(n, ex->limit - ex->body.size());
  ex->body.append(data, take);
  // Enough read: stop the transfer (curl reports a write error, which is expected here).
  return ex->body.size() >= ex->limit ? 0 : n;
}

// One GET on the handle (which keeps its connection for the next one), within the time left
// until `deadline`. What arrived, judged by the caller; nothing when no time is left.
std::optional<Exchange> get(CURL* curl, const std::string& url, size_t limit, Clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left counts as 0 and ends here; a CURLOPT_TIMEOUT_MS of 0
  // would mean no timeout at all.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  Exchange ex;
  ex.limit = limit;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // The handle keeps these pointers after ex is gone, so they must be set anew before each
  // transfer.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_perform(curl);  // the outcome is judged by what arrived
  return ex;
}

bool probe(CURL* curl, int port, const UserKey& key, std::string_view token) {
  const auto deadline = Clock::now() + probeTime;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);

  constexpr size_t identityLength = sizeof(build::identity) - 1;
  auto id = get(curl, base + "/__tamblewick", identityReadLimit, deadline);
  // The length is compared first, so memcmp never reads past the received body.
  if (!id || !id->head.done || id->body.size() != identityLength ||
      std::memcmp(id->body.data(), build::identity, identityLength) != 0) {
    return false;
  }

  // The identity text is public: only the proof tells a copy of this user's from the rest.
  const Result<std::string>& k = key.get();
  const std::string challenge = randomHexDigits(challengeDigits);
  if (!k || challenge.empty()) return false;
  auto proof = get(curl, base + proofPath + "?c=" + challenge, proofReadLimit, deadline);
  if (!proof || !proof->head.done) return false;
  auto answeredToken = checkProofAnswer(proof->body, *k, port, challenge);
  return answeredToken && (token.empty() || *answeredToken == token);
}

}  // namespace

// The range check precedes the narrowing to int, so a huge value cannot wrap into a valid port.
bool ours(int64_t port, const UserKey& key, std::string_view token) {
  if (port < 0 || port > 65535) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const bool yes = probe(curl, static_cast<int>(port), key, token);
  curl_easy_cleanup(curl);
  return yes;
}

std::optional<int> owningCopy(const std::string& dataDir, AreaClaim& claim, const UserKey& key,
                              std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto owner = readOwner(dataDir); owner && ours(owner->port, key, owner->token)) return owner->port;
    // Tested after a look, so even a zero wait gets one. A look begun just before the deadline
    // still has its own 1.5 s.
    if (claim.holder != AreaClaim::Holder::other || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(ownerPoll);
    claim = claimArea(dataDir);
    // The caller must look at claim to tell this case from a timeout, which also returns none.
    if (claim.owned()) return std::nullopt;
  }
}

}  // namespace tw
