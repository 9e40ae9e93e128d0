// The identity probe: is the program listening on a loopback port a copy of this launcher?
#pragma once

#include <cstdint>

namespace tw {

// True only when a GET of http://127.0.0.1:PORT/__tamblewick is answered (any status, any
// headers) with a body of exactly the 18 identity bytes. The whole exchange is limited to
// 1.5 s, at most 64 body bytes are read, and no proxy is ever used; a body cut short by an
// error counts with what arrived. Ports outside 0..65535 give false. libcurl's global state
// must have been initialised first (start-up does it before any thread).
bool ours(int64_t port);

}  // namespace tw
