/*
 * Checks the extension tables, the extraction of extensions and the content sniffing against
 * literal inputs. The sniffing cases run through one table of bytes and expected types, including
 * near misses that must fall through to the plain text or binary answer; MPEG frames and the
 * 512-byte limit are built by hand after it.
 */
#include "http/mime_types.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::string_literals;

TEST(MimeTypes, TableAndExtensions) {
  EXPECT_EQ(mimeTypes(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeTypes(".woff2"), "font/woff2");
  EXPECT_EQ(mimeTypes(".wasm"), "application/wasm");
  // ".txt" belongs to the second table only, so the first must answer empty for the caller to go
  // on to it.
  EXPECT_EQ(mimeTypes(".txt"), "");
  EXPECT_EQ(extensionType(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(extensionType(".opus"), "audio/ogg");
  EXPECT_EQ(extensionType(".nope"), "");
  EXPECT_EQ(extensionOf("img/Logo.PNG"), ".png");
  // The dot is in the folder's name, not in the last element.
  EXPECT_EQ(extensionOf("a.b/c"), "");
  EXPECT_EQ(extensionOf("x.tar.GZ"), ".gz");
  EXPECT_EQ(extensionOf(".hidden"), ".hidden");
}

TEST(MimeTypes, Sniffing) {
  struct Case {
    // A std::string with the s suffix keeps embedded zero bytes, which a char pointer would cut
    // off. Some literals are split, as in "\x1C" "ftyp", because the 'f' would otherwise be read
    // as part of the hex escape.
    std::string data;
    const char* type;
  } cases[] = {
      {""s, "text/plain; charset=utf-8"},
      {"hello\nworld\t\r\n"s, "text/plain; charset=utf-8"},
      {"caf\xc3\xa9"s, "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>"s, "text/html; charset=utf-8"},
      {"<HtMl>"s, "text/html; charset=utf-8"},
      {"<br/>"s, "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<p>x"s, "text/html; charset=utf-8"},
      {"<!-- c -->"s, "text/html; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM...."s, "image/bmp"},
      {"GIF89a..."s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"ID3\x04"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"\x00\x00\x00\x1C" "ftypisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00mp42"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"wOFF\x00"s, "font/woff"},
      {"wOF2\x00"s, "font/woff2"},
      {"ttcf\x00"s, "font/collection"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"ab\x00" "cd"s, "application/octet-stream"},
      {"ab\x1b[0m"s, "text/plain; charset=utf-8"},  // escape is not a binary byte
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;

  // Two MPEG-1 layer III frames without a tag: 128 kbit/s at 44.1 kHz is 417 bytes a frame.
  std::string mp3(417, '\x55');
  mp3[0] = '\xFF';
  // 0xFB sets the version bits to 3 (MPEG-1) and the layer bits to 1 (layer III).
  mp3[1] = '\xFB';
  // 0x90 holds rate index 9 (128000), frequency index 0 (44100) and no padding, so the length is
  // 417.
  mp3[2] = '\x90';
  mp3[3] = '\x00';
  // Four bytes of the second frame are enough, since only its header is examined.
  EXPECT_EQ(sniffContentType(mp3 + mp3.substr(0, 4)), "audio/mpeg");
  // 'n' is not 0xFF, so no second header follows; the zero in mp3[3] then makes the data binary.
  EXPECT_EQ(sniffContentType(mp3 + "nope"), "application/octet-stream");

  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tw
