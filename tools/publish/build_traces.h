// What a launcher build gives away of the machine that made it: a symbol table or debug
// information (an unstripped build is many times the size players need to download), and
// the paths of the build machine's sources. The publisher's tool refuses such a build rather
// than strip it: the bytes it publishes are the bytes the publisher built and checked. Pure
// reads; any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tw {

// No error for a stripped ELF or Mach-O program (thin or universal) that holds no absolute
// path of a source or object file outside /usr. Error: the first trace found, a text naming
// neither the file nor its key, with what to do, e.g. "it is not stripped (it has a .symtab
// section): strip it, or link it with -s, before publishing it".
Result<void> checkNoBuildTraces(std::string_view bytes);

}  // namespace tw
