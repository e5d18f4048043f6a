#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "media/media.h"

namespace tessivo {

// Runs the export and waits for it in steps of half a second, printing the
// progress to out after each step that ends without the export having ended.
// Then "p=1" when it completed; otherwise the failure message, not printed.
// A progress line that cannot be written (the reading program has gone)
// cancels the export, whose file is then not put in place.
std::optional<std::string> await(media::Export& session, std::FILE* out);

}  // namespace tessivo
