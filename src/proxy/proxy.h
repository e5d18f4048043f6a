#pragma once

#include <cstdio>

#include "media/media.h"

namespace tessivo {

// Runs the export and waits for it in steps of half a second, printing the
// progress to out after each step that ends without the export having ended.
void await(media::Export& session, std::FILE* out);

}  // namespace tessivo
