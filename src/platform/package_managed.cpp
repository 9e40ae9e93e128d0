/*
 * Derives the marker's path from the program's folder and accepts whatever stat() finds there
 * except a folder.
 */
#include "platform/package_managed.h"

#include <sys/stat.h>

#include "base/file_util.h"
#include "platform/baseline_source.h"

namespace tw::platform {

bool packageManaged(const OwnPath& own) {
  if (!own.ok) return false;
  // For /usr/bin/tamblewick this gives /usr/share/tamblewick/package-managed.
  const std::string marker =
      cleanPath(folderOf(own.path) + "/" + installedShareFolder()) + "/" + packageMarker;
  struct stat st {};
  return ::stat(marker.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace tw::platform
