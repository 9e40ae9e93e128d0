// The request handler of the local server: the control endpoints, the game's files from
// the content store, promotion of a pending content set on the index page. Requests that name
// a host other than the loopback address, or that a browser marks as sent by a page of
// another site, are refused with 403 before anything else. The handler keeps no state of its
// own; it is called concurrently from every connection thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"
#include "http/copy_proof.h"

namespace tw {

class content;
class updateState;

class handler {
 public:
  // Both must outlive the handler (in the launcher they live to the end of the process).
  // `proof` is what the proof endpoint answers with (copy_proof.h); without a key it answers
  // 503 and proves nothing.
  handler(content& store, updateState& state, CopyProof proof = {});

  Answer operator()(const Request& req) const;

 private:
  // `/__proof?c=CHALLENGE`: 200 with the answer of copy_proof.h, 400 for a query that is not
  // exactly "c=" and 64 lowercase hexadecimal digits, 503 when there is no key.
  void answerProof(std::string_view target, Answer& a) const;

  content& store_;
  updateState& state_;
  const CopyProof proof_;
};

// The path of a request target (origin form "/a/b?q", absolute form "http://h/a/b", or "*"),
// percent-decoded, with "/" put in front and cleaned lexically. Empty when the target is not
// one of those forms or holds an invalid escape. A decoded zero byte is kept.
std::optional<std::string> requestPath(std::string_view target);

}  // namespace tw
