// Who signed a macOS launcher build: read from the code signature that a Mach-O program
// carries (thin, or each slice of a universal one), without any tool of the Mac. Players'
// Macs treat a program signed by another identity as another program (its keychain items and
// permissions do not follow), so a published darwin build keeps its signer from one release to
// the next unless the publisher says otherwise. Pure reads; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

// The signer of a Mach-O program, as a phrase: "unsigned", "signed ad hoc", "signed by the
// team ABCDE12345", or, for a universal program whose slices differ, each slice's phrase
// joined with " and ". Error: the file is not a Mach-O program or its signature is damaged.
Result<std::string> codeSigner(std::string_view bytes);

}  // namespace tw
