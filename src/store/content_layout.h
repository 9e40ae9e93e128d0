// The content area of a data folder, each of its names written here once: the store reads it,
// the updater writes it, the area claim locks it and the tests look into it.
//
//   content/              the area
//     files/HASH          blobs, each named by the SHA-256 of its bytes
//     tmp/HASH.part       part files of the transfers in flight, and those of the incoming
//                           set's files whose transfer was cut off, kept to be resumed
//     tmp/NAME.new.part   a launcher build for a program in an app bundle (NAME: the program's
//     tmp/NAME.new          file name), fetched and checked here, outside the bundle
//     manifest.json       the stored pair: the manifest of the last complete download and its
//     manifest.json.sig     signature
//     incoming.json       the incoming pair: a newer set whose files are being fetched, written
//     incoming.json.sig     before its first transfer and removed once that set is stored
//     lock                held by the process that owns the area (content_area.h)
//     owner               that process's address
//     serving             held shared by every process that serves files from the area
#pragma once

#include <string>

#include "base/file_util.h"

namespace tw {

namespace contentNames {
inline constexpr char area[] = "content";
inline constexpr char files[] = "files";
inline constexpr char tmp[] = "tmp";
inline constexpr char manifest[] = "manifest.json";
inline constexpr char incoming[] = "incoming.json";
inline constexpr char signatureSuffix[] = ".sig";
inline constexpr char partSuffix[] = ".part";
inline constexpr char lock[] = "lock";
inline constexpr char owner[] = "owner";
inline constexpr char serving[] = "serving";
}  // namespace contentNames

// The area's paths below a data folder.
struct ContentLayout {
  explicit ContentLayout(const std::string& dataDir)
      : dir(joinPath(dataDir, contentNames::area)),
        tmp(joinPath(dir, contentNames::tmp)),
        files(joinPath(dir, contentNames::files)),
        manifest(joinPath(dir, contentNames::manifest)),
        signature(manifest + contentNames::signatureSuffix),
        incomingManifest(joinPath(dir, contentNames::incoming)),
        incomingSignature(incomingManifest + contentNames::signatureSuffix),
        lock(joinPath(dir, contentNames::lock)),
        owner(joinPath(dir, contentNames::owner)),
        serving(joinPath(dir, contentNames::serving)) {}

  std::string dir;
  std::string tmp;
  std::string files;
  std::string manifest;
  std::string signature;
  std::string incomingManifest;
  std::string incomingSignature;
  std::string lock;
  std::string owner;
  std::string serving;

  std::string part(const std::string& hash) const { return tmp + "/" + hash + contentNames::partSuffix; }
  std::string blob(const std::string& hash) const { return files + "/" + hash; }
};

}  // namespace tw
