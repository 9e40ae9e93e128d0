#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/file_util.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "build_config.h"
#include "update/launcher_update.h"
#include "update/sync.h"

namespace tw {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The state of one content update, shared with its transfer threads.
struct ContentJob {
  std::vector<const FileEntry*> needed;
  std::atomic<size_t> next{0};  // the index in `needed` of the next file to fetch
  WaitGroup unfinished;
  std::mutex mu;  // guards done and errors
  int64_t done = 0;
  int64_t total = 0;
  std::vector<Error> errors;  // in the order the transfers failed
};

}  // namespace

std::string userAgent() { return "TamblewickVerdane/" + std::to_string(build::selfVersion); }

std::string gameFileUrl(const std::string& base, const std::string& path) {
  return base + "/play/" + escapeUrlPath(path);
}

std::vector<std::string> splitBases(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    piece = utf8::trimSpace(piece);
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

updater::updater(content& c, updateState& st, std::vector<std::string> bases, std::string exe, UpdaterOptions o)
    : c(c),
      st(st),
      bases_(std::move(bases)),
      hc(HttpClient::Options{userAgent(), o.caFile, o.proxy}),
      exe(std::move(exe)),
      opts_(std::move(o)),
      newestLauncher(build::selfVersion) {}

std::unique_ptr<updater> newUpdater(content& c, updateState& st, std::vector<std::string> bases, std::string exe,
                                    UpdaterOptions o) {
  return std::make_unique<updater>(c, st, std::move(bases), std::move(exe), std::move(o));
}

void updater::Run(const CancelSignal& ctx) {
  if (ctx.waitFor(opts_.firstCheck)) return;
  for (;;) {
    (void)Check(ctx);
    if (ctx.waitFor(opts_.interval)) return;
  }
}

Result<void> updater::Check(const CancelSignal& ctx) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return {};

  st.set([](updateSnapshot& s) {
    s.State = "checking";
    s.Error.clear();
  });

  auto fetched = fetchManifest(ctx);
  if (!fetched) {
    st.set([&](updateSnapshot& s) {
      s.State = "error";
      s.Error = fetched.error().text;
      s.Checked = now();
    });
    return fetched.error();
  }
  const Manifest& m = *fetched->m;

  int64_t installed = c.loadCur()->m->Version;
  if (auto pending = c.loadPending(); pending && pending->m->Version > installed) installed = pending->m->Version;

  // The content error first, then the launcher error.
  std::vector<Result<void>> steps;
  if (m.Version > installed) {
    steps.push_back(applyContent(ctx, fetched->base, fetched->manifest, fetched->m, fetched->signature));
  }
  if (m.Launcher && m.Launcher->Version > newestLauncher && !exe.empty()) {
    BuildTransfer transfer = [&](const std::string& url, const std::string& hash, int64_t size,
                                 const std::string& part, const std::string& final) {
      return download(ctx, url, hash, size, part, final);
    };
    auto swapped = applyLauncher(transfer, fetched->base, *m.Launcher, exe);
    if (!swapped) {
      steps.push_back(swapped.error());
    } else if (*swapped) {
      const int64_t version = newestLauncher = m.Launcher->Version;
      st.set([version](updateSnapshot& s) {
        s.LauncherReady = true;
        s.LauncherVersion = version;
      });
    }
  }
  Result<void> joined = joinErrors(steps);

  st.set([&](updateSnapshot& s) {
    s.Checked = now();
    s.Progress = 0;
    if (!joined) {
      s.State = "error";
      s.Error = joined.error().text;
    } else {
      s.State = "uptodate";
    }
  });
  return joined;
}

Result<FetchedManifest> updater::fetchManifest(const CancelSignal& ctx) {
  if (bases_.empty()) return Error{"no update server"};
  Error last;
  for (const auto& base : bases_) {
    auto manifest = get(ctx, base + "/updates/manifest.json", maxManifestBody);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    auto sig = get(ctx, base + "/updates/manifest.json.sig", maxSignatureBody);
    if (!sig) {
      last = sig.error();
      continue;
    }
    if (auto v = verifyManifest(*manifest, *sig, c.pub); !v) {
      last = wrap(base, v.error());
      continue;
    }
    auto parsed = parseManifest(*manifest);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    return FetchedManifest{base, std::move(*manifest), std::move(*sig), std::move(*parsed)};
  }
  return last;
}

Result<std::string> updater::get(const CancelSignal& ctx, const std::string& url, size_t max) {
  std::string body;
  const size_t limit = max + 1;
  HttpLimits limits;
  limits.whole = opts_.smallRequest;
  auto r = hc.get(ctx, url, limits, [&](const char* data, size_t n) {
    body.append(data, std::min(n, limit - body.size()));
    return body.size() < limit;
  });
  if (!r) return r.error();
  if (r->status != 200) return Error{url + ": " + r->statusText};
  if (r->bodyError || body.size() > max) return Error{url + ": bad body"};
  return body;
}

Result<void> updater::applyContent(const CancelSignal& ctx, const std::string& base, const std::string& manifestBytes,
                                   std::shared_ptr<const Manifest> m, const std::string& sigBytes) {
  auto job = std::make_shared<ContentJob>();

  // 1. The needed list: files not available yet, one per hash, in manifest order.
  std::vector<const FileEntry*>& needed = job->needed;
  {
    std::unordered_map<std::string_view, bool> seen;
    for (const auto& f : m->Files) {
      if (c.have(f.P, f.H, f.S) || !seen.emplace(f.H, true).second) continue;
      needed.push_back(&f);
      job->total += f.S;
    }
  }

  // 2. Download begins.
  st.set([](updateSnapshot& s) {
    s.State = "downloading";
    s.Progress = 0;
  });

  // 3. The two folders.
  const std::string contentDir = joinPath(c.dataDir, "content");
  const std::string tmpDir = joinPath(contentDir, "tmp");
  const std::string filesDir = joinPath(contentDir, "files");
  if (auto r = makeDirs(tmpDir); !r) return r;
  if (auto r = makeDirs(filesDir); !r) return r;

  // 4. `transfers` transfer threads (fewer when fewer files are needed), each fetching the next
  // needed file in manifest order until none is left: at most `transfers` transfers at a time,
  // and no thread start or hand-over per file. The threads hold the manifest (and so the
  // entries they read) and the job until their last act.
  const size_t workers = std::min<size_t>(needed.size(), static_cast<size_t>(std::max(opts_.transfers, 1)));
  for (size_t w = 0; w < workers; ++w) {
    job->unfinished.add(1);
    std::thread([this, &ctx, job, m, base, tmpDir, filesDir] {
      for (size_t i = job->next++; i < job->needed.size(); i = job->next++) {
        const FileEntry* f = job->needed[i];
        auto n = download(ctx, gameFileUrl(base, f->P), f->H, f->S, joinPath(tmpDir, f->H + ".part"),
                          joinPath(filesDir, f->H));
        if (!n) {
          std::lock_guard<std::mutex> lock(job->mu);
          job->errors.push_back(wrap(f->P, n.error()));
          continue;
        }
        double fraction;
        {
          std::lock_guard<std::mutex> lock(job->mu);
          job->done += *n;
          fraction = static_cast<double>(job->done) / static_cast<double>(std::max<int64_t>(job->total, 1));
        }
        st.set([fraction](updateSnapshot& s) { s.Progress = fraction; });
      }
      job->unfinished.done();
    }).detach();
  }

  // 5. Every transfer has ended; the first failure in time is the error.
  job->unfinished.wait();
  {
    std::lock_guard<std::mutex> lock(job->mu);
    if (!job->errors.empty()) return job->errors.front();
  }

  // 6, 7. The signature first: a process that ends between the two writes leaves a pair that
  // does not verify, which start-up ignores.
  if (auto r = writeAtomic(joinPath(contentDir, "manifest.json.sig"), sigBytes); !r) return r;
  if (auto r = writeAtomic(joinPath(contentDir, "manifest.json"), manifestBytes); !r) return r;

  // 8, 9. Pending, then content staged.
  c.storePending(newActive(m));
  st.set([&m](updateSnapshot& s) {
    s.ContentReady = true;
    s.ContentVersion = m->Version;
    s.ContentName = m->Name;
    s.Notes = m->Notes;
  });
  return {};
}

Result<int64_t> updater::download(const CancelSignal& ctx, const std::string& url, const std::string& hash,
                                  int64_t size, const std::string& partPath, const std::string& finalPath) {
  UniqueFd fd;
  std::optional<Error> openError, copyError;
  Sha256 digest;
  int64_t count = 0;
  const int64_t limit = size + 1;

  auto openPart = [&]() -> bool {
    fd.reset(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) openError = Error{"open " + pathError(partPath, errno).text};
    return fd.valid();
  };

  HttpLimits limits;
  limits.stallWindow = opts_.stallWindow;
  limits.stallBytes = opts_.stallBytes;
  limits.whole = opts_.transferLimit.forSize(size);
  auto r = hc.get(ctx, url, limits, [&](const char* data, size_t n) {
    if (!fd && !openPart()) return false;
    const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit - count));
    digest.update(data, take);
    for (size_t off = 0; off < take;) {
      ssize_t w = ::write(fd.get(), data + off, take - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyError = Error{"write " + pathError(partPath, errno).text};
        return false;
      }
      off += static_cast<size_t>(w);
    }
    count += static_cast<int64_t>(take);
    return count < limit;
  });
  if (!r) {
    if (fd) ::unlink(partPath.c_str());
    return r.error();
  }
  if (r->status != 200) return Error{r->statusText};
  if (openError) return *openError;
  if (!fd && !openPart()) return *openError;  // an empty body: the part file is made here

  if (r->bodyError) copyError = *r->bodyError;
  auto closed = fd.close("close " + partPath);
  if (copyError || !closed) {
    ::unlink(partPath.c_str());
    std::vector<Result<void>> failures;
    if (copyError) failures.push_back(*copyError);
    failures.push_back(std::move(closed));
    return joinErrors(failures).error();
  }
  if (count != size || digest.hexDigest() != hash) {
    ::unlink(partPath.c_str());
    return Error{"size or sha256 does not match the signed manifest"};
  }
  if (::rename(partPath.c_str(), finalPath.c_str()) != 0) {
    const int e = errno;
    ::unlink(partPath.c_str());
    return Error{"rename " + partPath + " " + finalPath + ": " + std::strerror(e)};
  }
  return count;
}

}  // namespace tw
