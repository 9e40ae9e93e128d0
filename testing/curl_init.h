// libcurl's global state for test programs: initialised once, before main and so before any
// thread, as the launcher's start-up does it. Include this in every test that uses libcurl.
#pragma once

#include <curl/curl.h>

namespace tw::testing {

inline const CURLcode curlReady = curl_global_init(CURL_GLOBAL_DEFAULT);

}  // namespace tw::testing
