// What a request names, as a loopback server reads it: the cleaned path of its target, and
// whether it comes from this machine rather than from a web page of another site.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/answer.h"

namespace tw {

// The path of a request target (origin form "/a/b?q", absolute form "http://h/a/b", or "*"),
// percent-decoded, with "/" put in front and cleaned lexically. Empty when the target is not
// one of those forms or holds an invalid escape. A decoded zero byte is kept.
std::optional<std::string> requestPath(std::string_view target);

// Whether the request may reach a loopback server's endpoints: every Host it names (the Host
// fields and the authority of an absolute target) is the loopback address ("127.0.0.1",
// "[::1]" or "localhost" in any case, each with or without a port), and no browser marks it
// as sent by a page of another site. A request that names no host at all comes from a program
// other than a browser and is let through. This keeps web pages out: a page of another site is
// marked as such, and a page reached through a name of its own that resolves to this machine
// (DNS rebinding) sends that name as its Host.
bool fromThisMachine(const Request& req);

}  // namespace tw
