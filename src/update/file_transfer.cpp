#include "update/file_transfer.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sha256.h"
#include "delta/chunk_index.h"
#include "delta/rebuild_plan.h"
#include "update/part_file.h"

namespace tw {

namespace {

constexpr size_t copyBlock = 256 * 1024;

// The part file's calls from the limits.
PartFileHooks hooksOf(const TransferLimits& l, const std::string& partPath) {
  PartFileHooks h{l.fetched, {}};
  if (l.beforeRename) h.beforeRename = [&l, partPath] { l.beforeRename(partPath); };
  return h;
}

const DiskCalls& diskOf(const TransferLimits& l) { return l.disk ? *l.disk : DiskCalls::system(); }

HttpLimits bodyLimits(const TransferLimits& l, int64_t length) {
  HttpLimits h;
  h.stallWindow = l.stallWindow;
  h.stallBytes = l.stallBytes;
  h.whole = l.body.forSize(length);
  return h;
}

// The chunk index named by the entry, checked against it; none on any failure.
std::optional<ChunkIndex> fetchIndex(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits,
                                     const FileEntry& f, const std::string& url, int64_t& received) {
  std::string body;
  const auto limit = static_cast<size_t>(f.D->S) + 1;
  HttpLimits small;
  small.whole = limits.smallRequest;
  auto r = hc.get(ctx, url, small, [&](const char* data, size_t n) {
    body.append(data, std::min(n, limit - body.size()));
    return body.size() < limit;
  });
  received += static_cast<int64_t>(body.size());
  if (!r || r->status != 200 || r->bodyError || static_cast<int64_t>(body.size()) != f.D->S) return std::nullopt;
  if (sha256Hex(body) != f.D->H) return std::nullopt;
  auto idx = decodeChunkIndex(body, f.S);
  if (!idx) return std::nullopt;
  return std::move(*idx);
}

// The plan that rebuilds the file from the older copy, from byte `start` on; none when the
// index or the older copy cannot be had.
std::optional<RebuildPlan> deltaPlan(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits,
                                     const FileEntry& f, const TransferSource& src, int64_t start,
                                     TransferReport& rep) {
  if (!f.D || !src.older || src.indexUrl.empty()) return std::nullopt;
  auto idx = fetchIndex(hc, ctx, limits, f, src.indexUrl, rep.indexBytes);
  if (!idx) return std::nullopt;
  if (::lseek(src.older->fd.get(), 0, SEEK_SET) != 0) return std::nullopt;
  OldChunks old;
  auto cut = chunkFile(src.older->fd.get(), "older copy", idx->params, [&](const Chunk& c) { old.add(c); });
  if (!cut || *cut != src.older->size) return std::nullopt;
  return planRebuild(*idx, old, start);
}

enum class Outcome { finished, fallBack };

// Copies `length` bytes of the older copy from `from` into the part file.
bool copyOlder(const OpenFile& older, int64_t from, int64_t length, PartFile& part) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, copyBlock)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(older.fd.get(), buf.data(), want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!part.append(buf.data(), static_cast<size_t>(got))) return false;
    from += got;
    length -= got;
  }
  return true;
}

// One fetch step: the range asked for goes on the end of the part file. A 200 answer starts
// the part file again and fills it whole (`whole` is set). An error is a transfer cut off.
Result<Outcome> fetchRange(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits, const FileEntry& f,
                           const std::string& url, const RebuildStep& step, bool openEnded, PartFile& part,
                           TransferReport& rep, bool& whole) {
  const int64_t last = step.from + step.length - 1;
  bool fits = true;
  int64_t got = 0;
  auto head = [&](long status, const std::optional<ContentRange>& range) {
    if (status == 200) {
      whole = true;
      return part.restart();
    }
    fits = range && range->first == step.from && range->last == last && range->complete == f.S;
    return fits;
  };
  auto sink = [&](const char* data, size_t n) {
    rep.fetched += static_cast<int64_t>(n);
    if (!whole && got + static_cast<int64_t>(n) > step.length) {
      fits = false;
      return false;
    }
    got += static_cast<int64_t>(n);
    return part.append(data, n);
  };
  const ByteRange range{step.from, openEnded ? -1 : last};
  // The whole file's time limit: the answer may be the whole file.
  auto r = hc.getRange(ctx, url, bodyLimits(limits, f.S), range, head, sink);
  if (!r) return r.error();
  if (r->status != 200 && (r->status != 206 || !fits)) return Outcome::fallBack;
  if (r->bodyError) return *r->bodyError;
  if (!whole && got != step.length) return Outcome::fallBack;
  return Outcome::finished;
}

// Runs the plan into the part file and finishes it. fallBack: the file must be fetched whole.
Result<Outcome> runPlan(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits, const FileEntry& f,
                        const TransferSource& src, const RebuildPlan& plan, PartFile& part,
                        const std::string& finalPath, TransferReport& rep) {
  bool whole = false;
  for (size_t i = 0; i < plan.steps.size() && !whole; ++i) {
    const RebuildStep& s = plan.steps[i];
    if (s.kind == RebuildStep::Kind::copy) {
      if (!copyOlder(*src.older, s.from, s.length, part)) return Outcome::fallBack;
      rep.copied += s.length;
      continue;
    }
    const bool openEnded = s.from + s.length == f.S;
    auto fetched = fetchRange(hc, ctx, limits, f, src.fileUrl, s, openEnded, part, rep, whole);
    if (!fetched || *fetched == Outcome::fallBack) return fetched;
  }
  rep.whole = whole;
  if (whole) rep.copied = 0;
  auto done = part.finish(std::nullopt, f.H, finalPath);
  if (done) return Outcome::finished;
  if (part.mismatched() && !whole) return Outcome::fallBack;
  return done.error();
}

// Today's transfer: one GET of the whole file, 200 only, into a part file started from zero.
Result<TransferReport> fetchWhole(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits,
                                  const FileEntry& f, const std::string& url, const std::string& partPath,
                                  const std::string& finalPath, TransferReport rep) {
  PartFile part(partPath, f.S, diskOf(limits), hooksOf(limits, partPath));
  part.keepOnFailure(true);
  auto r = hc.get(ctx, url, bodyLimits(limits, f.S), [&](const char* data, size_t n) {
    rep.fetched += static_cast<int64_t>(n);
    return part.append(data, n);
  });
  if (!r) return r.error();
  if (r->status != 200) return Error{r->statusText};
  auto done = part.finish(r->bodyError, f.H, finalPath);
  if (!done) return done.error();
  rep.whole = true;
  rep.copied = 0;
  return rep;
}

}  // namespace

std::optional<OpenFile> olderVersion(const content& c, const FileEntry& f) {
  for (const auto& set : {c.loadPending(), c.loadCur()}) {
    if (!set) continue;
    auto it = set->byPath.find(f.P);
    if (it == set->byPath.end() || it->second.H == f.H) continue;
    if (auto opened = c.open(*set, f.P)) return opened;
  }
  return std::nullopt;
}

Result<TransferReport> transferGameFile(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits,
                                        const FileEntry& f, TransferSource src, const std::string& partPath,
                                        const std::string& finalPath) {
  TransferReport rep;
  rep.size = f.S;
  {
    PartFile part(partPath, f.S, diskOf(limits), hooksOf(limits, partPath));
    part.keepOnFailure(true);
    rep.resumed = part.resume();
    std::optional<RebuildPlan> plan = deltaPlan(hc, ctx, limits, f, src, rep.resumed, rep);
    if (!plan && rep.resumed > 0) plan = planTail(f.S, rep.resumed);
    if (plan) {
      auto ran = runPlan(hc, ctx, limits, f, src, *plan, part, finalPath, rep);
      if (!ran) return ran.error();
      if (*ran == Outcome::finished) return rep;
      part.keepOnFailure(false);  // removed here, before the whole file takes its name
    }
  }
  return fetchWhole(hc, ctx, limits, f, src.fileUrl, partPath, finalPath, rep);
}

}  // namespace tw
