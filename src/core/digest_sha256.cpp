// SHA-256 on OpenSSL's EVP interface.
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace zelvo::digest {

// Owns the OpenSSL context. As ctx_ is already built when the constructor of Sha256 throws, the
// context is freed on that path too; freeing a null one does nothing.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 不可用");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  // Only the len bytes written count, not the whole buffer: 32 bytes for SHA-256, hence 64 digits.
  return hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string sha256_file_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Sha256 digest;
  std::string buf(1 << 18, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // gcount() limits the last, short piece: a file of 300000 bytes arrives as 262144 and then
    // 37856, and the rest of buf still holds old bytes.
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.hex_digest();
}

}  // namespace zelvo::digest
