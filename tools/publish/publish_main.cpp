// tamblewick-publish: the publisher's side of the launcher. Makes signing keys, manifests of
// a game folder, their signatures, and update bases that a static web server can serve.
// Exit status: 0 on success, 1 on failure, 2 for a command-line mistake. Nothing is printed on
// success but what a command is for; errors go to standard error, each naming its file.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "manifest/manifest.h"
#include "tools/publish/build_check.h"
#include "tools/publish/command_line.h"
#include "tools/publish/file_hasher.h"
#include "tools/publish/game_scan.h"
#include "tools/publish/live_site.h"
#include "tools/publish/manifest_builder.h"
#include "tools/publish/progress_bar.h"
#include "tools/publish/published_release.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/signing_key.h"

namespace tw {
namespace {

constexpr char prog[] = "tamblewick-publish";

// The number of files worked on at once when the user names none.
int defaultJobs() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2, and
  // 16 processors into 8. The help text for --jobs states the same range, so change both together.
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 2u, 8u));
}

constexpr char mainHelp[] =
    "Usage: tamblewick-publish COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes what a game's publisher ships with the tamblewick launcher: a signing key, the\n"
    "manifest of a game folder, its signature, and update bases that any static web server\n"
    "or CDN serves as they are.\n"
    "\n"
    "Commands:\n"
    "  keygen OUT                       make a signing key; print its public key text\n"
    "  pubkey KEY                       print the public key text of a signing key\n"
    "  manifest GAME_DIR --version N    write the manifest of a game folder\n"
    "  sign KEY MANIFEST                write the signature MANIFEST.sig\n"
    "  verify PUBKEY MANIFEST [SIG]     check a manifest and its signature as the launcher does\n"
    "  verify URL PUBKEY                check an uploaded update base as players' launchers see it\n"
    "  release GAME_DIR KEY OUT_DIR --version N\n"
    "                                   write a signed update base into OUT_DIR\n"
    "\n"
    "Run 'tamblewick-publish COMMAND --help' for the options of one command.\n"
    "Exit status: 0 on success, 1 on failure, 2 for a command-line mistake.\n";

constexpr char keygenHelp[] =
    "Usage: tamblewick-publish keygen OUT\n"
    "\n"
    "Writes a new Ed25519 signing key to OUT (unencrypted PKCS#8 PEM, as openssl reads it,\n"
    "permission 0600; an existing file is never replaced) and prints its public key text,\n"
    "44 characters of base64: the value of the launcher's build setting TAMBLE_PUBKEY.\n"
    "\n"
    "Keep OUT secret and backed up. Whoever holds it can publish updates to every player of\n"
    "launchers built with its public key; without it, those launchers take no update again.\n";

constexpr char pubkeyHelp[] =
    "Usage: tamblewick-publish pubkey KEY\n"
    "\n"
    "Prints the public key text of the signing key KEY (44 characters of base64), the value\n"
    "of the launcher's build setting TAMBLE_PUBKEY.\n";

// A macro and not a constant, because the compiler joins adjacent string literals only: the
// manifest and release help texts each paste this block into the middle of their own.
#define TW_MANIFEST_OPTIONS                                                                        \
  "  --version N               content version, a whole number above 0 (required); players\n"    \
  "                            get the update when it is higher than the version they have\n"    \
  "  --name TEXT               name of the version shown to players (at most 40 characters)\n"   \
  "  --date TEXT               free date text (at most 20 characters)\n"                         \
  "  --note TEXT               a release note (at most 160 characters); repeat for up to 12\n"   \
  "  --launcher-version N      version of the launcher builds published with this game\n"        \
  "  --launcher-build KEY=FILE a launcher build for the platform KEY (darwin-amd64,\n"           \
  "                            darwin-arm64, linux-amd64 or linux-arm64); repeat for other\n"   \
  "                            platforms. Refused: a file that is not a program of KEY's\n"     \
  "                            system and processor, and one whose -version (where this\n"     \
  "                            computer runs it) does not print --launcher-version\n"          \
  "  --launcher-url KEY=URL    where the build for KEY lies below the update base\n"             \
  "                            (default: downloads/tamblewick-N-KEY, N the launcher version)\n"  \
  "  -j, --jobs N              files read at once (default: the number of processors, 2 to 8)\n"

constexpr char manifestHelp[] =
    "Usage: tamblewick-publish manifest GAME_DIR --version N [OPTIONS]\n"
    "\n"
    "Writes the manifest of the game folder GAME_DIR to standard output: every file with its\n"
    "SHA-256 and size, in byte order of the paths. Symbolic links that stay inside the folder\n"
    "are followed. Refused, each named: a name with a backslash or a colon, a hidden file or\n"
    "folder (other than .well-known), a link leading outside the folder or nowhere, anything\n"
    "but files and folders, a path over 300 bytes, a file over 300 MiB, more than 20000 files\n"
    "or 600 MiB in all, and a folder without index.html. The bytes written always pass the\n"
    "launcher's own manifest check.\n"
    "\n"
    "Options:\n" TW_MANIFEST_OPTIONS
    "  -o, --output FILE         write the manifest to FILE instead of standard output\n"
    "  -h, --help                show this help\n";

constexpr char signHelp[] =
    "Usage: tamblewick-publish sign KEY MANIFEST [-o SIG]\n"
    "\n"
    "Signs the manifest file's exact bytes with the signing key KEY and writes the detached\n"
    "signature to MANIFEST.sig (88 characters of base64 and a line break). A manifest that the\n"
    "launcher would refuse is not signed.\n"
    "\n"
    "Options:\n"
    "  -o, --output SIG          write the signature to SIG instead of MANIFEST.sig\n"
    "  -h, --help                show this help\n";

constexpr char verifyHelp[] =
    "Usage: tamblewick-publish verify PUBKEY MANIFEST [SIG]\n"
    "       tamblewick-publish verify URL PUBKEY\n"
    "\n"
    "With a URL (http:// or https://, the update base as the launcher is given it): fetches\n"
    "updates/manifest.json and its signature as the launcher does, checks them, then fetches\n"
    "every game file below play/ and every launcher build and checks each against the signed\n"
    "manifest; each missing or mismatched file is named with its URL, and the status is 1.\n"
    "\n"
    "Checks the signature SIG (default: MANIFEST.sig) of the manifest file under the public key\n"
    "text PUBKEY, then the manifest itself, with the launcher's own checks. Prints the version,\n"
    "the name and the number of files when both pass; otherwise prints the launcher's error\n"
    "text and ends with status 1. In an update base (MANIFEST in its updates/ folder), each\n"
    "launcher build is then checked as release checks it, and against the manifest's size\n"
    "and SHA-256; a build that fails is named with the reason, and the status is 1. So is each\n"
    "chunk index that the manifest names: against its size and SHA-256 and, when the game file\n"
    "is there, against that file.\n";

constexpr char releaseHelp[] =
    "Usage: tamblewick-publish release GAME_DIR KEY OUT_DIR --version N [OPTIONS]\n"
    "\n"
    "Writes the whole update base into OUT_DIR: updates/manifest.json and its signature\n"
    "updates/manifest.json.sig, play/PATH for every game file, each launcher build at its\n"
    "downloads/ URL, and updates/chunks/HASH, the chunk index of each game file of 1 MiB or\n"
    "more (a launcher holding an older version of such a file fetches only its changed parts).\n"
    "Serve OUT_DIR as it is (nginx, a CDN, an object store) and give its URL\n"
    "to the launcher as an update base. Files that already hold the right bytes are left\n"
    "untouched, so running it again on an unchanged folder changes nothing. Files no longer\n"
    "named stay unless --prune is given.\n"
    "\n"
    "Options:\n" TW_MANIFEST_OPTIONS
    "  --prune                   remove the files below play/, downloads/ and updates/chunks/\n"
    "                            that the new manifest does not name\n"
    "  --live URL                read what is published from the update base at URL (as the\n"
    "                            launcher fetches it) instead of from OUT_DIR\n"
    "  --new-code-signature      publish a darwin build whose code signature (ad hoc, or a\n"
    "                            Developer ID team) differs from the published build's\n"
    "  -h, --help                show this help\n"
    "\n"
    "What OUT_DIR (or --live URL) already publishes is read first. Refused, with the reason\n"
    "and what to do: a published manifest signed by another key; a lower version than the\n"
    "published one; the published version again with other files; a lower launcher version,\n"
    "or the same launcher version with another build; a darwin build signed otherwise than\n"
    "the published one (unless --new-code-signature). OUT_DIR is then left as it was.\n"
    "\n"
    "A launcher build must also hold the public key text of KEY (it was built with that\n"
    "TAMBLE_PUBKEY); nothing is signed or written while a build is refused.\n";

// The outcome of a command: its exit status.
enum : int { kOk = 0, kFailed = 1, kUsage = 2 };

// Prints each line of the text with the program name in front and returns the failure status, so
// that a command can end with "return failWith(...)".
int failWith(const std::string& text) {
  // A joined error holds one failure per line.
  size_t start = 0;
  // With <= an empty text still prints one line. It also means that a text ending in a line break
  // prints an extra empty line, so callers pass texts without a final break.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The line is not null-terminated inside the text, so its length is passed as the precision,
    // which printf takes as an int.
    std::fprintf(stderr, "%s: %.*s\n", prog, static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
  return kFailed;
}

// For mistakes in the command line itself. An empty command stands for a mistake made before any
// command was recognised; the name and its separators are then left out, and the hint points to
// the main help. For "sign" the hint reads "Try 'tamblewick-publish sign --help' for more
// information."
int usageError(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "%s: %s%s%s\n", prog, command.empty() ? "" : command.c_str(), command.empty() ? "" : ": ",
               text.c_str());
  std::fprintf(stderr, "Try '%s%s%s --help' for more information.\n", prog, command.empty() ? "" : " ",
               command.c_str());
  return kUsage;
}

// The result of fwrite is not looked at here: main checks the stream once at the end, which covers
// every print of a command.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Parses the arguments of one command; on a mistake or a help request gives the exit status.
struct Parsed {
  ParsedArgs args;
  // When set, the command must return this value at once. The operands then may be fewer than the
  // command indexes.
  std::optional<int> exitNow;
};

// Parses, answers --help and checks the number of operands, in that order. Once exitNow is empty,
// operands holds between minOperands and maxOperands entries, which is what lets the commands
// index it without further checks.
Parsed parseFor(const std::string& command, const std::vector<std::string>& argv, const std::vector<OptionDef>& defs,
                const char* help, size_t minOperands, size_t maxOperands, const char* operandsText) {
  Parsed p;
  auto r = parseArgs(argv, defs);
  if (!r) {
    p.exitNow = usageError(command, r.error().text);
    return p;
  }
  p.args = std::move(*r);
  // Help comes before the operand count, so that "sign --help" works without KEY and MANIFEST.
  if (p.args.help) {
    print(help);
    p.exitNow = kOk;
  } else if (p.args.operands.size() < minOperands || p.args.operands.size() > maxOperands) {
    p.exitNow = usageError(command, std::string("expected ") + operandsText);
  }
  return p;
}

// The options that manifest and release share. Each command copies the list and appends its own; a
// name added here also needs a branch in manifestOptionsFrom and a line in TW_MANIFEST_OPTIONS.
const std::vector<OptionDef> manifestOptions = {
    {"version", 0, true},         {"name", 0, true},           {"date", 0, true},
    {"note", 0, true},            {"launcher-version", 0, true}, {"launcher-build", 0, true},
    {"launcher-url", 0, true},    {"jobs", 'j', true},
};

// Fills the manifest options from the parsed options; gives a usage error text on a mistake.
Result<void> manifestOptionsFrom(const ParsedArgs& args, ManifestOptions& o) {
  bool haveVersion = false;
  // URLs wait here until all options are read, because --launcher-url may stand before the
  // --launcher-build it belongs to.
  std::vector<std::pair<std::string, std::string>> urls;
  o.jobs = defaultJobs();
  // Options are taken in the order parsed. A repeated single-valued option overwrites the earlier
  // one, while notes and builds add up. Names without a branch here, such as output, prune and
  // live, are passed over; the command reads those itself.
  for (const auto& [name, value] : args.options) {
    if (name == "version") {
      auto v = parseDecimal(value);
      if (!v || *v <= 0) return Error{"--version: \"" + value + "\" is not a whole number above 0"};
      o.version = *v;
      haveVersion = true;
    } else if (name == "name") {
      o.name = value;
    } else if (name == "date") {
      o.date = value;
    } else if (name == "note") {
      o.notes.push_back(value);
    } else if (name == "launcher-version") {
      auto v = parseDecimal(value);
      if (!v || *v <= 0) return Error{"--launcher-version: \"" + value + "\" is not a whole number above 0"};
      o.launcherVersion = *v;
    } else if (name == "launcher-build" || name == "launcher-url") {
      // Both options have the form KEY=VALUE and are split at the first '=', so the value may
      // contain more of them: "linux-amd64=downloads/a=b" gives the key "linux-amd64" and the rest
      // "downloads/a=b". A missing '=' or an empty key is refused.
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        return Error{"--" + name + ": expected KEY=" + (name == "launcher-build" ? "FILE" : "URL") + ", got \"" +
                     value + "\""};
      }
      std::string key = value.substr(0, eq);
      std::string rest = value.substr(eq + 1);
      if (name == "launcher-build") {
        // The url is set after the loop; hash and size are left for buildManifest to fill in.
        o.builds.push_back(LauncherBuild{key, rest, {}, {}, 0});
      } else {
        urls.emplace_back(key, rest);
      }
    } else if (name == "jobs") {
      auto v = parseDecimal(value);
      if (!v || *v < 1 || *v > 64) return Error{"--jobs: \"" + value + "\" is not a number from 1 to 64"};
      // The check above keeps the value between 1 and 64, so narrowing to int loses nothing.
      o.jobs = static_cast<int>(*v);
    }
  }
  if (!haveVersion) return Error{"--version N is required"};
  // This must wait for the end of the loop, since the default URL contains the launcher version
  // and that option may come last. Explicit URLs then replace the defaults.
  for (auto& b : o.builds) b.url = defaultBuildUrl(o.launcherVersion.value_or(0), b.key);
  for (const auto& [key, url] : urls) {
    bool found = false;
    for (auto& b : o.builds) {
      if (b.key == key) {
        b.url = url;
        found = true;
      }
    }
    // A URL whose key matches no build is most likely a mistyped key, so it is an error and not
    // ignored.
    if (!found) return Error{"--launcher-url: no --launcher-build for " + key};
  }
  o.progress = ProgressBar::stderrIsTerminal();
  // Both callers turn an error from here into a usage error with status 2, unlike errors from
  // building, which give status 1.
  return checkManifestOptions(o);
}

// Writes a command's output file. A regular file (or a link to one) is replaced through a
// temporary name; anything else that already stands there (/dev/null, /dev/stdout, a pipe)
// is written to as it is, never replaced.
Result<void> writeOutput(const std::string& path, const std::string& data) {
  std::string target = path;
  struct stat st {};
  // lstat looks at the link itself. Replacing a file through a temporary name would put a regular
  // file where the link stood, so a link is first resolved and its target is replaced. If it
  // cannot be resolved, the given path is kept.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) target = buf;
  }
  // A path that stat cannot find counts as a new regular file. The second stat follows links, so
  // st now describes the target and no longer the link.
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return writeAtomic(target, data, ".tmp", 0644);
  // Without O_CREAT, because the target was just seen to exist, and without O_TRUNC, because it is
  // not a regular file.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return pathError(path, errno);
  // write may take only part of the data: if it accepts 100 of 250 bytes, off becomes 100 and the
  // next round offers the remaining 150. An interrupted call is repeated from the same offset.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(path, errno);
    }
    off += static_cast<size_t>(n);
  }
  // Closing can report a write error that the earlier calls did not show, so its result becomes
  // the result of the function.
  return fd.close(path);
}

// The launcher builds of a manifest being made, each checked before anything is signed;
// every failing build is named, one per line. `pub` empty: the signing key is not known here.
Result<void> checkBuilds(const BuiltManifest& built, const std::string& pub) {
  // Failures are gathered instead of returned at the first one, so the publisher sees all refused
  // builds in one run.
  std::vector<Result<void>> failures;
  for (const auto& b : built.builds) {
    // The version comes from the parsed manifest, that is, from the bytes about to be published,
    // and not from the options.
    BuildCheck c{b.key, b.file, built.parsed->Launcher ? built.parsed->Launcher->Version : 0, "--launcher-version", pub};
    if (auto r = checkBuild(c); !r) failures.push_back(Error{"--launcher-build " + b.key + "=" + b.file + ": " + r.error().text});
  }
  return joinErrors(failures);
}

int cmdKeygen(const std::vector<std::string>& argv) {
  auto p = parseFor("keygen", argv, {}, keygenHelp, 1, 1, "one operand: OUT, the key file to create");
  if (p.exitNow) return *p.exitNow;
  const std::string& out = p.args.operands[0];
  auto key = SigningKey::generate();
  if (!key) return failWith(key.error().text);
  // The key file is written before the public key is printed: a printed key text therefore has its
  // signing key on disk, and a failed write leaves standard output empty.
  if (auto r = key->writeNew(out); !r) return failWith(r.error().text);
  print(key->publicKeyText() + "\n");
  return kOk;
}

int cmdPubkey(const std::vector<std::string>& argv) {
  auto p = parseFor("pubkey", argv, {}, pubkeyHelp, 1, 1, "one operand: KEY");
  if (p.exitNow) return *p.exitNow;
  auto key = SigningKey::load(p.args.operands[0]);
  if (!key) return failWith(key.error().text);
  print(key->publicKeyText() + "\n");
  return kOk;
}

int cmdManifest(const std::vector<std::string>& argv) {
  // A copy, since the shared list must stay free of options that only this command knows.
  auto defs = manifestOptions;
  defs.push_back({"output", 'o', true});
  auto p = parseFor("manifest", argv, defs, manifestHelp, 1, 1, "one operand: GAME_DIR");
  if (p.exitNow) return *p.exitNow;
  ManifestOptions o;
  if (auto r = manifestOptionsFrom(p.args, o); !r) return usageError("manifest", r.error().text);
  std::string output;
  for (const auto& [name, value] : p.args.options) {
    if (name == "output") output = value;
  }
  auto built = buildManifest(p.args.operands[0], o);
  if (!built) return failWith(built.error().text);
  // No signing key takes part in this command, hence the empty key text.
  if (auto r = checkBuilds(*built, ""); !r) return failWith(r.error().text);
  // "-" means standard output, as does leaving the option out. The manifest is printed only after
  // the builds have passed, so a refused build sends nothing down a pipe.
  if (output.empty() || output == "-") {
    print(built->bytes);
    return kOk;
  }
  if (auto r = writeOutput(output, built->bytes); !r) return failWith(r.error().text);
  return kOk;
}

// Reads a manifest file as the launcher would take it, refusing what is over its limit.
Result<std::string> readManifestFile(const std::string& path) {
  // One byte more than the limit is asked for, so that a file exactly at the limit can be told
  // from a longer one. With the bare limit, a longer file would be cut off and pass as complete.
  auto data = readFilePrefix(path, maxManifestBytes + 1);
  if (!data) return data.error();
  if (data->size() > maxManifestBytes) {
    return Error{shownPath(path) + ": over " + std::to_string(maxManifestBytes) + " bytes; the launcher reads no more"};
  }
  return data;
}

int cmdSign(const std::vector<std::string>& argv) {
  auto p = parseFor("sign", argv, {{"output", 'o', true}}, signHelp, 2, 2, "two operands: KEY MANIFEST");
  if (p.exitNow) return *p.exitNow;
  const std::string& keyPath = p.args.operands[0];
  const std::string& manifestPath = p.args.operands[1];
  // The default holds unless --output is given; the last one given wins.
  std::string output = manifestPath + ".sig";
  for (const auto& [name, value] : p.args.options) {
    if (name == "output") output = value;
  }
  auto key = SigningKey::load(keyPath);
  if (!key) return failWith(key.error().text);
  auto data = readManifestFile(manifestPath);
  if (!data) return failWith(data.error().text);
  // The parse result is used only as a test. What gets signed is the data as read from the file,
  // because the signature covers exact bytes and a rewritten manifest could differ.
  if (auto parsed = parseManifest(*data); !parsed) return failWith(shownPath(manifestPath) + ": " + parsed.error().text);
  auto sig = key->sign(*data);
  if (!sig) return failWith(sig.error().text);
  // The new signature is checked under the key's own public text before anything is written, so a
  // signature that does not verify never reaches the output file.
  if (auto r = verifyManifest(*data, *sig, key->publicKeyText()); !r) {
    return failWith("self-check failed: " + r.error().text);
  }
  // The file gets a line break that the self-check above did not see. The verify command passes
  // the whole file, line break included, to verifyManifest, so that function has to take both
  // forms.
  if (auto r = writeOutput(output, *sig + "\n"); !r) return failWith(r.error().text);
  return kOk;
}

// The launcher builds of a published tree, found beside the manifest's updates/ folder at
// their URLs: the bytes the manifest names, then the checks `release` makes.
struct BuildsVerified {
  std::string lines;     // "build KEY: facts" for each good build
  std::string failures;  // one line per bad build
};
// Finds the update base from the place of the manifest: "/srv/up/updates/manifest.json" gives the
// folder "/srv/up/updates" and the root "/srv/up", and a build with the URL "downloads/x" is then
// read from "/srv/up/downloads/x". It prints nothing itself; cmdVerify decides where both texts
// go.
BuildsVerified verifyBuilds(const std::string& manifestPath, const LauncherInfo& launcher, const std::string& pub) {
  BuildsVerified out;
  const std::string folder = cleanPath(manifestPath + "/..");
  const size_t slash = folder.rfind('/');
  // Compares the last part of the folder's path; a path without a slash is compared whole.
  if ((slash == std::string::npos ? folder : folder.substr(slash + 1)) != "updates") {
    // Not an error: a manifest checked on its own has no builds beside it, so the command goes on
    // and says what it skipped.
    out.lines = "builds not checked: " + shownPath(manifestPath) + " does not lie in an update base's updates/ folder\n";
    return out;
  }
  const std::string root = cleanPath(folder + "/..");
  // The line break goes before each further entry and not after it, so the text has no trailing
  // break for failWith to turn into an empty line.
  auto fail = [&](const std::string& key, const std::string& file, const std::string& text) {
    out.failures += (out.failures.empty() ? "" : "\n") + shownPath(file) + " (launcher build " + key + "): " + text;
  };
  for (const auto& [key, b] : launcher.Files) {
    const std::string file = root + "/" + b.URL;
    auto have = hashFileCounted(file, nullptr);
    if (!have) {
      fail(key, file, have.error().text);
      continue;
    }
    // Size and hash are compared first, so checkBuild only looks at a file whose bytes are those
    // the manifest names. Each build gets at most one failure, and the loop goes on to the next.
    if (have->size != b.S || have->hex != b.H) {
      fail(key, file, "size or sha256 does not match the signed manifest");
      continue;
    }
    // The key text is trimmed because it comes from the command line as typed, while checkBuild
    // needs the bare text. The launcher version expected here is the one in the manifest.
    auto facts = checkBuild(BuildCheck{key, file, launcher.Version, "launcher version of the manifest", std::string(utf8::trimSpace(pub))});
    if (!facts) {
      fail(key, file, facts.error().text);
      continue;
    }
    out.lines += "build " + key + ": " + describeFacts(*facts) + "\n";
  }
  return out;
}

// The chunk indexes that the manifest's entries refer to, found in the update base's
// updates/chunks/ folder: each against the manifest and, when it is there, against its file.
BuildsVerified verifyIndexes(const std::string& manifestPath, const Manifest& m) {
  BuildsVerified out;
  size_t count = 0;
  // Only entries with a D have an index. When there are none, both texts stay empty and verify
  // prints nothing about indexes.
  for (const auto& e : m.Files) count += e.D ? 1 : 0;
  if (count == 0) return out;
  const std::string folder = cleanPath(manifestPath + "/..");
  const size_t slash = folder.rfind('/');
  if ((slash == std::string::npos ? folder : folder.substr(slash + 1)) != "updates") {
    out.lines = "chunk indexes not checked: " + shownPath(manifestPath) + " does not lie in an update base's updates/ folder\n";
    return out;
  }
  const std::string root = cleanPath(folder + "/..");
  for (const auto& e : m.Files) {
    // Each entry goes to verifyChunkIndex; its error text is collected in the same way as in
    // verifyBuilds, so one bad index does not hide the next.
    if (auto r = verifyChunkIndex(root, e); !r) out.failures += (out.failures.empty() ? "" : "\n") + r.error().text;
  }
  // The number is how many indexes the manifest names, whatever their outcome; failures are
  // reported beside it.
  out.lines = "chunk indexes " + std::to_string(count) + "\n";
  return out;
}

// verify URL PUBKEY: the uploaded update base, fetched file by file.
int verifyLive(const std::vector<std::string>& operands) {
  // cmdVerify accepts two or three operands for the file form, so the URL form has to check for
  // exactly two itself.
  if (operands.size() != 2) return usageError("verify", "expected URL PUBKEY");
  std::string base = operands[0];
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto report = checkLiveSite(base, operands[1]);
  if (!report) return failWith(report.error().text);
  // The summary goes to standard output even when there are problems, which go to standard error.
  print(report->summary);
  if (report->problems.empty()) return kOk;
  report->problems.pop_back();  // the last line break
  return failWith(report->problems);
}

int cmdVerify(const std::vector<std::string>& argv) {
  auto p = parseFor("verify", argv, {}, verifyHelp, 2, 3, "PUBKEY MANIFEST [SIG]");
  if (p.exitNow) return *p.exitNow;
  const std::string& first = p.args.operands[0];
  // The first operand picks the form. A public key text cannot be mistaken for a URL, since base64
  // has no colon. Searching backwards from position 0 tests for a prefix.
  if (first.rfind("http://", 0) == 0 || first.rfind("https://", 0) == 0) return verifyLive(p.args.operands);
  const std::string& pub = p.args.operands[0];
  const std::string& manifestPath = p.args.operands[1];
  std::string sigPath = p.args.operands.size() > 2 ? p.args.operands[2] : manifestPath + ".sig";
  auto data = readManifestFile(manifestPath);
  if (!data) return failWith(data.error().text);
  // One byte over the limit, for the same reason as in readManifestFile.
  auto sig = readFilePrefix(sigPath, maxSignatureBytes + 1);
  if (!sig) return failWith(sig.error().text);
  if (sig->size() > maxSignatureBytes)
    return failWith(shownPath(sigPath) + ": over " + std::to_string(maxSignatureBytes) + " bytes; the launcher reads no more");
  // The launcher's own order: the signature first, then the manifest.
  if (auto r = verifyManifest(*data, *sig, pub); !r) return failWith(shownPath(manifestPath) + ": " + r.error().text);
  auto m = parseManifest(*data);
  if (!m) return failWith(shownPath(manifestPath) + ": " + m.error().text);
  const Manifest& man = **m;
  std::string out = "version " + std::to_string(man.Version) + "\nname " + man.Name + "\nfiles " +
                    std::to_string(man.Files.size()) + "\n";
  // The facts gather in one string. Each way out from here prints them first, so a failing run
  // still shows what was found before the failure. A bad index ends the command before the
  // launcher builds are looked at.
  auto indexes = verifyIndexes(manifestPath, man);
  out += indexes.lines;
  if (!indexes.failures.empty()) {
    print(out);
    return failWith(indexes.failures);
  }
  if (man.Launcher) {
    out += "launcher " + std::to_string(man.Launcher->Version);
    // Only the platform keys are wanted here; verifyBuilds looks at the entries themselves.
    for (const auto& [key, b] : man.Launcher->Files) out += " " + key;
    out += "\n";
    auto builds = verifyBuilds(manifestPath, *man.Launcher, pub);
    out += builds.lines;
    if (!builds.failures.empty()) {
      print(out);
      return failWith(builds.failures);
    }
  }
  print(out);
  return kOk;
}

// The resolved form of a path that may not exist yet: its nearest existing ancestor resolved,
// the rest appended.
std::string resolvedPath(const std::string& path) {
  // Lets cmdRelease compare two folders as text even when OUT_DIR has yet to be created. Plain
  // realpath would fail there, and comparing the paths as typed would miss relative paths and
  // symbolic links.
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + path;
  }
  abs = cleanPath(abs);
  std::string head = abs;
  std::string tail;
  // Moves the last part of head to the front of tail until head exists. If "/srv" is a link to
  // "/data" and nothing below it exists, "/srv/new/base" becomes head "/srv/new" with tail "base",
  // then head "/srv" with tail "new/base", and the result is "/data/new/base".
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return cleanPath(tail.empty() ? std::string(buf) : std::string(buf) + "/" + tail);
    size_t slash = head.rfind('/');
    // Nothing is left to cut off, so the cleaned but unresolved path is the best answer. This also
    // keeps the loop from running for ever when even "/" cannot be resolved.
    if (slash == std::string::npos || head == "/") return abs;
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    // A slash at position 0 means the parent is the root; substr(0, 0) would give an empty path
    // instead.
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

// Works in a strict order: options, key, folder positions, manifest, builds, comparison with what
// is published, signature, and only then the writing. Every refusal returns before
// writeReleaseTree, so a new check belongs above that call too.
int cmdRelease(const std::vector<std::string>& argv) {
  auto defs = manifestOptions;
  defs.push_back({"prune", 0, false});
  defs.push_back({"new-code-signature", 0, false});
  defs.push_back({"live", 0, true});
  auto p = parseFor("release", argv, defs, releaseHelp, 3, 3, "three operands: GAME_DIR KEY OUT_DIR");
  if (p.exitNow) return *p.exitNow;
  ManifestOptions o;
  if (auto r = manifestOptionsFrom(p.args, o); !r) return usageError("release", r.error().text);
  // Set here and not by an option: a release writes chunk indexes, while the manifest command
  // leaves this false.
  o.chunkIndexes = true;
  ReleaseOptions ro;
  bool newSigner = false;
  std::string liveBase;  // empty: what OUT_DIR holds is what is live
  ro.jobs = o.jobs;
  ro.progress = o.progress;
  for (const auto& [name, value] : p.args.options) {
    if (name == "prune") ro.prune = true;
    if (name == "new-code-signature") newSigner = true;
    if (name == "live") liveBase = value;
  }
  const std::string& gameDir = p.args.operands[0];
  const std::string& keyPath = p.args.operands[1];
  const std::string& outDir = p.args.operands[2];

  // Loaded before the game folder is hashed, so a wrong key path fails at once and not after a
  // long read.
  auto key = SigningKey::load(keyPath);
  if (!key) return failWith(key.error().text);
  std::string game = resolvedPath(gameDir);
  std::string out = resolvedPath(outDir);
  // The added slash makes this a test for whole path parts: "/srv/game/out" lies inside
  // "/srv/game", but "/srv/game2" does not. An update base inside the game folder would be scanned
  // as game files by the next run.
  if (out == game || out.rfind(game + "/", 0) == 0) {
    return failWith(shownPath(outDir) + ": the update base may not lie inside the game folder " + shownPath(gameDir));
  }
  // The opposite nesting. The root needs its own case, because "/" plus a slash gives "//", which
  // no cleaned path begins with.
  if (game.rfind(out + "/", 0) == 0 || (out == "/" && game != "/")) {
    return failWith(shownPath(gameDir) + ": the game folder may not lie inside the update base " + shownPath(outDir));
  }

  auto built = buildManifest(gameDir, o);
  if (!built) return failWith(built.error().text);
  // Here the signing key is known, so each build is also checked against its public key text;
  // launchers built for another key would refuse what this release signs.
  if (auto r = checkBuilds(*built, key->publicKeyText()); !r) return failWith(r.error().text);
  while (!liveBase.empty() && liveBase.back() == '/') liveBase.pop_back();
  // Exactly one source tells what is live: the tree in OUT_DIR, or the site when --live names one.
  // An error in reading it ends the command, since the comparison below could not be made.
  auto live = liveBase.empty() ? readPublishedTree(outDir) : readPublishedSite(liveBase);
  if (!live) return failWith(live.error().text);
  // Two levels: the outer result says whether reading worked, the inner value whether anything was
  // found. With nothing published, as on a first release, there is nothing to compare.
  if (*live) {
    if (auto r = checkOverPublished(**live, *built, key->publicKeyText(), newSigner); !r) return failWith(r.error().text);
  }
  auto sig = key->sign(built->bytes);
  if (!sig) return failWith(sig.error().text);
  // The same self-check as in cmdSign, under the public half of the key that signed.
  if (auto r = verifyManifest(built->bytes, *sig, key->publicKeyText()); !r) {
    return failWith("self-check failed: " + r.error().text);
  }
  // The signature gets a line break here, as cmdSign gives it, so both commands write the same
  // form.
  if (auto r = writeReleaseTree(outDir, *built, *sig + "\n", ro); !r) return failWith(r.error().text);
  return kOk;
}

// Picks the command and hands it the remaining arguments; the return value becomes the exit
// status, unless main finds standard output broken.
int run(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("", "no command given");
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    // "help sign" is run again as "sign --help". "help help" becomes "help --help", then "--help
    // --help", which prints the main help, so the recursion ends.
    if (cmd == "help" && !rest.empty()) return run({rest[0], "--help"});
    print(mainHelp);
    return kOk;
  }
  if (cmd == "keygen") return cmdKeygen(rest);
  if (cmd == "pubkey") return cmdPubkey(rest);
  if (cmd == "manifest") return cmdManifest(rest);
  if (cmd == "sign") return cmdSign(rest);
  if (cmd == "verify") return cmdVerify(rest);
  if (cmd == "release") return cmdRelease(rest);
  return usageError("", "unknown command \"" + cmd + "\"");
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tw::run(args);
  // Standard output is buffered, so a full disk or a closed pipe may show only at the flush;
  // ferror catches a print that failed earlier. Without this check, "manifest DIR --version 2 >
  // file" could leave a cut-off manifest and still report success. The failure replaces whatever
  // status the command gave.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: standard output: %s\n", tw::prog, std::strerror(errno));
    return 1;
  }
  return status;
}
