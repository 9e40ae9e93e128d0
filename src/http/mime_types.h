// Content types of served files: the fixed table for the game's own file kinds, a wider list
// of common extensions for everything else, and sniffing of the first bytes for files whose
// extension names no type. All tables are built once and only read afterwards; every
// function here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The 20 rows that the handler sets before the responder runs. `ext` is lowercase with its
// dot (".png"); returns empty when the table has no row.
std::string_view mimeTypes(std::string_view ext);

// The wider list of common extensions (".txt", ".xml", ".pdf", ...), asked when the table
// above has no row. `ext` is lowercase with its dot; empty when unknown.
std::string_view extensionType(std::string_view ext);

// The extension of a slash-separated name: from the last dot of its last element to its end,
// lowercased; empty when that element has no dot.
std::string extensionOf(std::string_view name);

// The type of unknown content from its first bytes (at most 512 are looked at): HTML, XML,
// PDF, PostScript, byte-order marks, images, audio and video, fonts and archives by their
// signatures; then "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace tw
