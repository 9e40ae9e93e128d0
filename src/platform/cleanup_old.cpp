/*
 * Tries each leftover name in turn, so one that is absent does not stop the rest.
 */
#include "platform/cleanup_old.h"

#include <cstdio>

namespace tw::platform {

void cleanupOld(const std::string& ownPath) {
  // An empty path would otherwise turn the suffixes into file names in the working folder.
  if (ownPath.empty()) return;
  for (const char* suffix : {".old", ".new", ".new.part"}) std::remove((ownPath + suffix).c_str());
}

}  // namespace tw::platform
