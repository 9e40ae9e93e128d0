/*
 * Finds a content type either by extension, with a linear search through two constant tables, or
 * by content, with an ordered run of tests on the leading bytes where the first match wins. The
 * content tests go from markup through byte-order marks and fixed signatures to the container and
 * frame parsers, and the text-or-binary decision comes last because it accepts anything. The views
 * returned for types point at string literals, so they stay valid for the whole run and need no
 * owner.
 */
#include "http/mime_types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tw {

namespace {

struct Row {
  std::string_view ext;
  std::string_view type;
};

// Lookup compares exactly, so a key must be lowercase and start with its dot. The array size has
// to grow with an added row, or the table does not compile.
constexpr std::array<Row, 20> kGameTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
}};

// Common extensions beyond the game's own kinds.
constexpr std::array<Row, 28> kCommonTypes{{
    {".aac", "audio/aac"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".mov", "video/quicktime"},
    {".oga", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

template <size_t N>
std::string_view lookup(const std::array<Row, N>& rows, std::string_view ext) {
  for (const Row& r : rows) {
    if (r.ext == ext) return r.type;
  }
  // An empty view means no row matched. An empty `ext` also ends here, since each key in both
  // tables starts with a dot.
  return {};
}

using Bytes = std::string_view;

// char may be signed, and 0xFF would then read as -1 and fail the comparisons below. The index is
// not checked, so callers test the size first.
uint8_t at(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

// 0x0B, the vertical tab, is left out here and counts as a binary byte in binaryByte.
bool isWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The size test must come first, because compare throws when `off` lies past the end.
bool startsWith(Bytes d, size_t off, Bytes pat) { return d.size() >= off + pat.size() && d.compare(off, pat.size(), pat) == 0; }

// "<TAG" followed by a space or '>', letters compared without case, after leading whitespace.
bool htmlTag(Bytes d, Bytes tag) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(at(d, i))) ++i;
  // The extra 1 is for the byte that ends the tag, so a bare "<P" at the end of the data does not
  // match.
  if (d.size() < i + tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    uint8_t c = at(d, i + k);
    // Only the data is raised to upper case, so the tags passed in must already be upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(tag[k])) return false;
  }
  // "<br/>" fails twice: after "<B" comes 'r', and after "<BR" comes '/'.
  uint8_t end = at(d, i + tag.size());
  return end == ' ' || end == '>';
}

bool xmlStart(Bytes d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(at(d, i))) ++i;
  return startsWith(d, i, "<?xml");
}

bool mp4(Bytes d) {
  if (d.size() < 12) return false;
  // The first four bytes are the box length, high byte first: 00 00 00 1C is 28. The box must lie
  // wholly within the data, which keeps the brand loop below in bounds.
  uint32_t box = (uint32_t{at(d, 0)} << 24) | (uint32_t{at(d, 1)} << 16) | (uint32_t{at(d, 2)} << 8) | at(d, 3);
  if (d.size() < box || box % 4 != 0 || box < 12) return false;
  if (d.compare(4, 4, "ftyp") != 0) return false;
  if (d.compare(8, 3, "mp4") == 0) return true;
  // Compatible brands start at 16, after the major brand at 8 and the four version bytes at 12. In
  // a 28-byte box they are read at 16, 20 and 24.
  for (size_t i = 16; i + 3 <= box; i += 4) {
    if (d.compare(i, 3, "mp4") == 0) return true;
  }
  return false;
}

bool webm(Bytes d) {
  if (!startsWith(d, 0, "\x1A\x45\xDF\xA3")) return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    // 0x42 0x82 is the DocType element's ID. The first one found decides the result, so "matroska"
    // there gives false without a further search.
    if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    i += 2;
    if (i >= d.size()) return false;
    // The DocType element's size is a variable-length integer; skip it.
    size_t width = 1;
    // The number of leading zero bits gives the width: 0x84 is one byte wide, 0x40 two. The limit
    // of 8 also ends the loop on a zero byte.
    for (uint8_t mask = 0x80; width < 8 && (at(d, i) & mask) == 0; mask >>= 1) ++width;
    i += width;
    return startsWith(d, i, "webm");
  }
  return false;
}

// An MPEG audio frame header at `s`; sets the frame's length in bytes.
bool mp3Header(Bytes d, size_t s, size_t& frameSize) {
  if (d.size() < s + 4) return false;
  // A frame opens with eleven set bits: the whole first byte and the top three of the second.
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (at(d, s + 1) & 0x06) >> 1;
  unsigned rateIndex = (at(d, s + 2) & 0xF0) >> 4;
  unsigned freqIndex = (at(d, s + 2) & 0x0C) >> 2;
  // These are the reserved or forbidden values. Refusing rate 15 and frequency 3 also keeps the
  // indexes inside the tables of 15 and 3 entries.
  if (layer == 0 || rateIndex == 15 || freqIndex == 3) return false;
  static constexpr uint32_t mpeg1Rates[] = {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000,
                                            112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t mpeg2Rates[] = {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000,
                                            64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t freqs[] = {44100, 48000, 32000};
  unsigned version = (at(d, s + 1) & 0x18) >> 3;  // 3: MPEG-1
  uint32_t rate = version == 3 ? mpeg1Rates[rateIndex] : mpeg2Rates[rateIndex];
  uint32_t scale = version == 3 ? 144 : 72;
  // 128000 * 144 / 44100 is 417 after integer division, plus one if the padding bit is set. Rate
  // index 0 gives a length of 0 or 1, which mp3WithoutId3 rejects.
  frameSize = rate * scale / freqs[freqIndex] + ((at(d, s + 2) & 0x02) >> 1);
  return true;
}

bool mp3WithoutId3(Bytes d) {
  size_t size = 0;
  if (!mp3Header(d, 0, size)) return false;
  if (size < 4 || size > d.size()) return false;
  size_t next = 0;
  // A few set bits match by chance too easily, so a second header must stand exactly where the
  // first frame ends. Both must fit in the sniffed 512 bytes: a 522-byte frame, 160 kbit/s at 44.1
  // kHz, is not recognised.
  return mp3Header(d, size, next);
}

struct Sig {
  Bytes prefix;  // bytes that must open the content
  size_t at2;    // offset of a second pattern (0: none)
  Bytes second;
  std::string_view type;
};

// Patterns with a zero byte need an explicit length, as a view made from a plain literal stops at
// the first zero. RIFF and FORM rows look again at offset 8, past the four size bytes. "\x00" and
// "asm" are separate literals because 'a' is a hex digit and would join the escape.
constexpr std::array<Sig, 27> kSignatures{{
    // images
    {std::string_view("\x00\x00\x01\x00", 4), 0, {}, "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), 0, {}, "image/x-icon"},
    {"BM", 0, {}, "image/bmp"},
    {"GIF87a", 0, {}, "image/gif"},
    {"GIF89a", 0, {}, "image/gif"},
    {"RIFF", 8, "WEBPVP", "image/webp"},
    {"\x89PNG\r\n\x1A\n", 0, {}, "image/png"},
    {"\xFF\xD8\xFF", 0, {}, "image/jpeg"},
    // audio and video
    {"FORM", 8, "AIFF", "audio/aiff"},
    {"ID3", 0, {}, "audio/mpeg"},
    {std::string_view("OggS\x00", 5), 0, {}, "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), 0, {}, "audio/midi"},
    {"RIFF", 8, "AVI ", "video/avi"},
    {"RIFF", 8, "WAVE", "audio/wave"},
    // fonts
    {std::string_view("\x00\x01\x00\x00", 4), 0, {}, "font/ttf"},
    {"OTTO", 0, {}, "font/otf"},
    {"ttcf", 0, {}, "font/collection"},
    {"wOFF", 0, {}, "font/woff"},
    {"wOF2", 0, {}, "font/woff2"},
    // archives and binaries
    {"\x1F\x8B\x08", 0, {}, "application/x-gzip"},
    {"PK\x03\x04", 0, {}, "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), 0, {}, "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), 0, {}, "application/x-rar-compressed"},
    {std::string_view("\x00" "asm", 4), 0, {}, "application/wasm"},
    // documents without the scriptable check
    {"%!PS-Adobe-", 0, {}, "application/postscript"},
    {"%PDF-", 0, {}, "application/pdf"},
    {"\xEF\xBB\xBF", 0, {}, "text/plain; charset=utf-8"},
}};

bool binaryByte(uint8_t c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does
  // everything from 0x20 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view mimeTypes(std::string_view ext) { return lookup(kGameTypes, ext); }

std::string_view extensionType(std::string_view ext) { return lookup(kCommonTypes, ext); }

std::string extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The dot is sought only after the last slash, so "a.b/c" has no extension. The last dot counts:
  // "x.tar.GZ" gives ".gz", and ".hidden" is returned whole.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return ext;
}

std::string_view sniffContentType(std::string_view data) {
  Bytes d = data.substr(0, 512);

  static constexpr std::string_view htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                  "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                                  "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (Bytes tag : htmlTags) {
    if (htmlTag(d, tag)) return "text/html; charset=utf-8";
  }
  if (xmlStart(d)) return "text/xml; charset=utf-8";
  // The UTF-16 marks must be tested before the binary check, since Latin text in UTF-16 is full of
  // zero bytes. FF FE also has the set bits of an MPEG frame, so it comes before that test too.
  if (startsWith(d, 0, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, 0, "\xFF\xFE")) return "text/plain; charset=utf-16le";

  for (const Sig& s : kSignatures) {
    if (!startsWith(d, 0, s.prefix)) continue;
    if (s.at2 != 0 && !startsWith(d, s.at2, s.second)) continue;
    return s.type;
  }
  if (mp4(d)) return "video/mp4";
  if (webm(d)) return "video/webm";
  if (mp3WithoutId3(d)) return "audio/mpeg";

  // Media containers hold binary bytes themselves, so this scan has to follow their tests. Empty
  // data skips the loop and counts as plain text.
  for (char c : d) {
    if (binaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tw
