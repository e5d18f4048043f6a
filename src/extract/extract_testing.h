#pragma once

// What tests reach inside the extract command.

#include <cstddef>
#include <cstdint>

namespace tessivo {

// One float value as a 24-bit integer: scale 2^23, halves away from zero,
// clamped; NaN gives the positive maximum. The rule that the conversion
// below follows, one value at a time.
int32_t sample24(float v);

// sample24 over n floats at in, written as 3 bytes each at out (one byte to
// spare past them), by the wide variant where asked and the CPU has one, the
// plain one otherwise. True when the wide one ran.
bool packForTesting(const std::byte* in, size_t n, uint8_t* out, bool wide);

}  // namespace tessivo
