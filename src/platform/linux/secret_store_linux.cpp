// Linux: Secret Service through libsecret, else AES-256-GCM with a per-user key file.
#include "platform/secret_store.hpp"

#include "core/digest.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/shared_module.hpp"
#include "platform/user.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

// unprotect picks the way back by these prefixes, so stored values depend on them. The AES one is
// also authenticated with each ciphertext: changing it would make existing values fail to decrypt.
constexpr std::string_view kServicePrefix = "zelvo-secret:v1:ss:";
constexpr std::string_view kAesPrefix = "zelvo-secret:v1:aes:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// ---------------------------------------------------------------- base64, random

std::string b64_encode(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: 28 bytes give 4 * 10 = 40.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

bool b64_decode(std::string_view in, std::vector<unsigned char>& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.assign(in.size() / 4 * 3, 0);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "QQ==" decodes to 3
  // bytes, less 2 for padding, which leaves 1.
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return true;
}

// 16 random bytes give 32 hex digits, the form valid_id asks for when the value is read back.
std::string random_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw SecretError("无法生成随机数");
  return digest::hex(b.data(), b.size());
}

// ---------------------------------------------------------------- key file

std::string errno_text() { return std::strerror(errno); }

// Reads the key; false when the file does not exist. Refuses links, files of other
// users and files that others may read.
bool read_key(const fs::path& path, std::array<unsigned char, kKeySize>& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file returns false and so lets load_or_create_key make one. Any other error
    // throws, so that a key which exists but cannot be read is not taken for absent.
    if (errno == ENOENT) return false;
    throw SecretError("无法打开密钥文件 " + path.string() + ": " + errno_text());
  }
  struct stat st {};
  // Examines the open descriptor and not the path, so the file checked is the file read.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // 077 covers all group and other bits: mode 0600 passes, while 0640 leaves 040 and is refused.
  if (!stat_ok || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    ::close(fd);
    throw SecretError("密钥文件 " + path.string() + " 不安全或已损坏（须为本用户独占读写的 32 字节文件）");
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) throw SecretError("无法读取密钥文件 " + path.string());
  return true;
}

// Creates the key in a private temporary file and links it into place, so no reader ever
// sees a partial key and an existing file (or a link planted there) is never followed.
void create_key(const fs::path& path) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may have made the folder since the check above.
    // Only this last folder gets mode 0700 here; its parents get the default mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw SecretError("无法创建密钥文件夹 " + dir.string() + ": " + errno_text());
    }
  }
  std::array<unsigned char, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw SecretError("无法生成密钥");
  // In the same folder as the key, since a hard link cannot cross file systems. The random part
  // keeps two processes from choosing the same name.
  const fs::path tmp = dir / (".secret.key." + random_id());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SecretError("无法创建密钥文件 " + path.string() + ": " + errno_text());
  // Synced before the link, so the final name does not appear ahead of its contents on disk.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    throw SecretError("无法写入密钥文件 " + path.string());
  }
  // Unlike rename, link fails if the name exists. EEXIST therefore means that another process was
  // first, and its key stands.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Kept because the unlink that follows may change errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    throw SecretError("无法创建密钥文件 " + path.string() + ": " + std::strerror(link_errno));
  }
}

std::array<unsigned char, kKeySize> load_or_create_key(const fs::path& path) {
  std::array<unsigned char, kKeySize> key{};
  if (read_key(path, key)) return key;
  create_key(path);
  // Reads the file again instead of using the key just generated: if two processes race, both end
  // up with the one that was linked.
  if (!read_key(path, key)) throw SecretError("无法读取密钥文件 " + path.string());
  return key;
}

// Frees the context on every way out, exceptions included. It must not be copied, as both copies
// would free the same pointer. A failed allocation leaves ctx null, which the callers test first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string aes_protect(const std::string& text, const fs::path& key_path) {
  const auto key = load_or_create_key(key_path);
  // Laid out as nonce, ciphertext, tag; GCM adds no padding. A text of 5 bytes takes 12 + 5 + 16 =
  // 33, or 44 characters in base64.
  std::vector<unsigned char> blob(kNonceSize + text.size() + kTagSize);
  // A fresh nonce for each call, because GCM breaks down if one is used twice with the same key.
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) throw SecretError("无法生成随机数");
  CipherCtx c;
  int len = 0;
  int total = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the prefix. The null output
  // pointer marks the prefix as data that is authenticated but not encrypted.
  bool good = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), blob.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAesPrefix.data()),
                                static_cast<int>(kAesPrefix.size())) == 1;
  good = good && EVP_EncryptUpdate(c.ctx, blob.data() + kNonceSize, &len,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())) == 1;
  total = len;
  good = good && EVP_EncryptFinal_ex(c.ctx, blob.data() + kNonceSize + total, &len) == 1;
  total += len;
  // The tag exists only after EncryptFinal, so it is fetched last.
  good = good && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                     blob.data() + kNonceSize + total) == 1;
  if (!good) throw SecretError("加密失败");
  return std::string(kAesPrefix) + b64_encode(blob.data(), kNonceSize + static_cast<std::size_t>(total) + kTagSize);
}

std::string aes_unprotect(std::string_view body, const fs::path& key_path) {
  std::vector<unsigned char> blob;
  // The shortest valid blob is 28 bytes, a nonce and a tag around an empty text. The check also
  // keeps the subtraction for ct_len from wrapping.
  if (!b64_decode(body, blob) || blob.size() < kNonceSize + kTagSize) {
    throw SecretError("已保存的密码已损坏，无法解密");
  }
  std::array<unsigned char, kKeySize> key{};
  // No key is created here, unlike in aes_protect: a new one could not decrypt what an earlier one
  // encrypted.
  if (!read_key(key_path, key)) {
    throw SecretError("找不到解密密钥 " + key_path.string() + "，请重新保存数据库密码");
  }
  const std::size_t ct_len = blob.size() - kNonceSize - kTagSize;
  std::string out(ct_len, '\0');
  CipherCtx c;
  int len = 0;
  bool good = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), blob.data()) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAesPrefix.data()),
                                static_cast<int>(kAesPrefix.size())) == 1;
  good = good && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                   blob.data() + kNonceSize, static_cast<int>(ct_len)) == 1;
  good = good && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                     blob.data() + kNonceSize + ct_len) == 1;
  int fin = 0;
  // The tag is compared in this step, so the text in out counts as unverified until it succeeds.
  // On failure it is wiped before the throw.
  good = good && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!good) {
    OPENSSL_cleanse(out.data(), out.size());
    throw SecretError("已保存的密码无法解密（已损坏，或由其他用户或其他电脑保存）");
  }
  return out;
}

// ---------------------------------------------------------------- Secret Service

// The Secret Service client from its module, loaded with the first secret; null when the
// module cannot be loaded (the secret then goes to the key file).
SecretService* secret_service() {
  // Loading is tried once per process, and a failure is remembered as null. The client is kept
  // until the process ends and is not deleted.
  static SecretService* const service = []() -> SecretService* {
    auto entry = module_symbol(kSecretServiceModule, kSecretServiceEntry);
    if (!entry) return nullptr;
    return reinterpret_cast<CreateSecretService>(entry.value())();
  }();
  return service;
}

// A session bus to ask. Without one, libsecret would try to launch a bus of its own.
bool session_bus_present() {
  // A non-empty address counts as present without being contacted. Otherwise the usual socket
  // named bus in the runtime folder must exist.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// No bus, no module and a failed or late store all give false, on which protect turns to the key
// file.
bool service_store(const std::string& id, const std::string& text, int timeout_ms) {
  if (!session_bus_present()) return false;
  SecretService* service = secret_service();
  return service && service->store(id, "Zelvo Pro 数据库密码", text, timeout_ms);
}

// There is no fallback when reading, since the stored value holds just an id and the secret itself
// is in the keyring. Each cause therefore throws its own message.
std::string service_lookup(const std::string& id, int timeout_ms) {
  SecretService* service = session_bus_present() ? secret_service() : nullptr;
  if (!service) throw SecretError("系统密钥环不可用，无法读取已保存的密码");
  std::string value;
  switch (service->lookup(id, timeout_ms, value)) {
    case SecretService::Lookup::found:
      return value;
    case SecretService::Lookup::failed:
      throw SecretError("系统密钥环没有应答，无法读取已保存的密码");
    case SecretService::Lookup::missing:
      break;
  }
  throw SecretError("系统密钥环中找不到已保存的密码，请重新保存数据库密码");
}

// Accepts exactly 32 lower-case hex digits, so that a damaged value is turned away before the
// keyring is asked.
bool valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

fs::path default_secret_dir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "zelvo";
  return platform::home_dir() / ".config" / "zelvo";
}

fs::path secret_key_path(const SecretOptions& options) {
  return (options.key_dir.empty() ? default_secret_dir() : options.key_dir) / "secret.key";
}

// substr stops at the end of a short string, so text shorter than the marker compares unequal and
// does not throw.
bool is_protected(std::string_view stored) { return stored.substr(0, kSecretMarker.size()) == kSecretMarker; }

// The result is what the caller has to keep: either the service prefix and an id, or the AES
// prefix and the encrypted text itself.
std::string protect(const std::string& text, const SecretOptions& options) {
  if (options.use_secret_service) {
    const std::string id = random_id();
    if (service_store(id, text, options.service_timeout_ms)) return std::string(kServicePrefix) + id;
  }
  return aes_protect(text, secret_key_path(options));
}

std::string unprotect(const std::string& stored, const SecretOptions& options) {
  const std::string_view s = stored;
  // Text without the marker is handed back unchanged, so values saved as plain text still work.
  if (!is_protected(s)) return stored;
  if (s.substr(0, kAesPrefix.size()) == kAesPrefix) {
    return aes_unprotect(s.substr(kAesPrefix.size()), secret_key_path(options));
  }
  if (s.substr(0, kServicePrefix.size()) == kServicePrefix) {
    const std::string_view id = s.substr(kServicePrefix.size());
    if (!valid_id(id)) throw SecretError("已保存的密码已损坏，无法读取");
    return service_lookup(std::string(id), options.service_timeout_ms);
  }
  // Reached when the marker is there but neither known prefix follows.
  throw SecretError("已保存的密码格式无法识别（可能由更新版本的程序保存）");
}

// Acts only on values kept in the keyring. An AES value lies wholly in its own string, and the key
// file stays because other values may need it. A bad id or an absent service is passed over in
// silence.
void forget(const std::string& stored, const SecretOptions& options) {
  const std::string_view s = stored;
  if (s.substr(0, kServicePrefix.size()) != kServicePrefix) return;
  const std::string id(s.substr(kServicePrefix.size()));
  if (!valid_id(id) || !session_bus_present()) return;
  if (SecretService* service = secret_service()) service->clear(id, options.service_timeout_ms);
}

}  // namespace zelvo::platform
