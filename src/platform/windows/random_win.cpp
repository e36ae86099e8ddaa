/*
 * Fills a buffer from the system's random generator, in parts of at most 0x40000000 bytes because
 * BCryptGenRandom takes a 32-bit length; failure throws.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace zelvo::platform {

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("random generator unavailable");
    out += part;
    size -= part;
  }
}

}  // namespace zelvo::platform
