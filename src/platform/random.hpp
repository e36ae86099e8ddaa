#pragma once
// Bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows), without starting a crypto library for them.
#include <cstddef>

namespace zelvo::platform {

// Fills `out` with `size` random bytes; throws std::runtime_error when the system gives none.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace zelvo::platform
