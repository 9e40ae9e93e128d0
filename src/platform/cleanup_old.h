// Removal of what an earlier launcher replacement left beside the program.
#pragma once

#include <string>

namespace tw::platform {

// Removes ownPath + ".old", ".new" and ".new.part", in that order. Every failure (most often:
// the file is not there) is ignored. An empty path does nothing.
void cleanupOld(const std::string& ownPath);

}  // namespace tw::platform
