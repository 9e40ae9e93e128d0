// The request handler of the local server: the four control endpoints, the game's files from
// the content store, promotion of a pending content set on the index page. Requests that name
// a host other than the loopback address, or that a browser marks as sent by a page of
// another site, are refused with 403 before anything else. The handler keeps no state of its
// own; it is called concurrently from every connection thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"

namespace tw {

class content;
class updateState;

class handler {
 public:
  // Both must outlive the handler (in the launcher they live to the end of the process).
  handler(content& store, updateState& state);

  Answer operator()(const Request& req) const;

 private:
  content& store_;
  updateState& state_;
};

// The path of a request target (origin form "/a/b?q", absolute form "http://h/a/b", or "*"),
// percent-decoded, with "/" put in front and cleaned lexically. Empty when the target is not
// one of those forms or holds an invalid escape. A decoded zero byte is kept.
std::optional<std::string> requestPath(std::string_view target);

}  // namespace tw
