#pragma once

// What tests reach inside the extract command.

#include <cstddef>
#include <cstdint>

namespace tessivo {

// sample24 over n floats at in, written as 3 bytes each at out (one byte to
// spare past them), by the wide variant where asked and the CPU has one, the
// plain one otherwise. True when the wide one ran.
bool packForTesting(const std::byte* in, size_t n, uint8_t* out, bool wide);

}  // namespace tessivo
