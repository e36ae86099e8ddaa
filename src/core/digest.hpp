#pragma once
// Lower-case hexadecimal and SHA-256 digests (OpenSSL stays in digest.cpp).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::digest {

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);
std::string hex(const unsigned char* bytes, std::size_t size);

// The SHA-256 of data, as 64 hex digits.
std::string sha256_hex(std::string_view data);
// The SHA-256 of a file's content, read in pieces; throws std::runtime_error when the file
// cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file);

// SHA-256 over data that arrives in pieces (a download).
class Sha256 {
 public:
  Sha256();  // throws std::runtime_error when the digest is unavailable
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far, as 64 hex digits; ends the computation.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace zelvo::digest
