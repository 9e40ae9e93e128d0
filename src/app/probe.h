// The identity probe: is the program listening on a loopback port a copy of this launcher
// that runs for this user? And which running copy owns a data folder's content area?
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/user_key.h"
#include "store/content_area.h"

namespace tw {

// True only when both exchanges succeed, on 127.0.0.1:PORT:
//  1. a GET of /__tamblewick is answered (any status, any headers) with a body of exactly the
//     18 identity bytes; a body cut short by an error counts with what arrived, and at most
//     64 body bytes are read;
//  2. a GET of /__proof with a fresh random challenge is answered with a proof under the
//     user's key for this port (copy_proof.h), and with `token` when it is not empty.
// Another user's copy, an older copy without the proof, or any program that only repeats the
// identity text gives false, and so does a user key that cannot be had. Both exchanges
// together are limited to 1.5 s; no proxy is ever used. Ports outside 0..65535 give false.
// libcurl's global state must have been initialised first (start-up does it before any
// thread).
bool ours(int64_t port, const UserKey& key, std::string_view token = {});

// How long a start waits for the copy that holds a data folder's content area to record its
// address and answer there.
inline constexpr std::chrono::milliseconds ownerWait{5000};

// The port of the running copy that owns the data folder's content area, whose game a second
// start on that folder shows instead of serving beside it: the port recorded in content/owner,
// once the copy there answers as ours with the recorded token. While another process holds the
// area's lock and no recorded copy answers yet (it may still be starting), looks again every
// 100 ms for at most `wait`, claiming the area anew each time: when the owner ends meanwhile,
// `claim` becomes this process's own and none is returned. When no lock can be had here, one
// look only.
std::optional<int> owningCopy(const std::string& dataDir, AreaClaim& claim, const UserKey& key,
                              std::chrono::milliseconds wait = ownerWait);

}  // namespace tw
