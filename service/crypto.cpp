/*
 * Supplies random tokens and codes, password hashing and Base64 on top of OpenSSL. A password is
 * hashed with a fresh salt into one text that also names the method and the iteration count, and
 * verification reads these back from the text to repeat the same derivation. A failure of the
 * random generator or of the derivation throws, so no weak value is ever returned in its place.
 */
#include "crypto.hpp"

#include "core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace zelvo::service {

namespace {

// Used for new hashes only; stored ones carry their own count, so raising this leaves them valid.
// Keep it within the range verify_password accepts.
constexpr int PBKDF2_ITERATIONS = 210000;

// "7f" gives 7 * 16 + 15 = 127. An odd length or a character that is no hex digit gives an empty
// result, which verify_password takes as a refusal.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  if (hex.size() % 2) return out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

void random_bytes(unsigned char* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("random generator failed");
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace

// The text is twice as long as the count of bytes: 32 bytes give 64 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), buf.size());
  return digest::hex(buf.data(), buf.size());
}

std::string random_code() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    unsigned char b[4];
    random_bytes(b, sizeof b);
    const std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | b[3];
    constexpr std::uint32_t limit = 4294000000u;  // a multiple of 1,000,000
    // The 32-bit range ends at 4,294,967,295, so the last 967,296 values form an incomplete
    // million. Keeping them would make the codes up to 967295 slightly more frequent than the
    // rest.
    if (v >= limit) continue;
    std::string s = std::to_string(v % 1000000u);
    // Pads with zeros on the left, so 42 becomes "000042" and a code always has six digits.
    return std::string(6 - s.size(), '0') + s;
  }
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password) {
  std::vector<unsigned char> salt(16);
  random_bytes(salt.data(), salt.size());
  const auto h = pbkdf2(password, salt, PBKDF2_ITERATIONS);
  return "pbkdf2-sha256$" + std::to_string(PBKDF2_ITERATIONS) + "$" + digest::hex(salt.data(), salt.size()) +
         "$" + digest::hex(h.data(), h.size());
}

// Expects four parts split by "$": method, iterations, salt and hash, as hash_password writes
// them. Any other form returns false and does not throw.
bool verify_password(std::string_view password, std::string_view stored) {
  const std::string s(stored);
  const std::size_t a = s.find('$'), b = s.find('$', a + 1), c = s.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  if (s.substr(0, a) != "pbkdf2-sha256") return false;
  int iterations = 0;
  try {
    iterations = std::stoi(s.substr(a + 1, b - a - 1));
  } catch (...) {
    return false;
  }
  // Bounds the work a damaged record can demand, and refuses counts too low to be of use.
  if (iterations < 1000 || iterations > 10000000) return false;
  const auto salt = from_hex(s.substr(b + 1, c - b - 1));
  const std::string expected = s.substr(c + 1);
  if (salt.empty()) return false;
  const auto h = pbkdf2(password, salt, iterations);
  return equal_constant_time(digest::hex(h.data(), h.size()), expected);
}

std::string base64(std::string_view data) {
  // Every 3 bytes begun take 4 characters, plus one for the NUL that EVP_EncodeBlock writes: 5
  // bytes need 4 * 2 + 1 = 9. The returned length leaves out the NUL, so the resize cuts it off.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace zelvo::service
