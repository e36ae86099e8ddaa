// Protected secrets: the key-file scheme (no Secret Service runs in the test machine's
// sessions unless one is started; the service test skips without one).
#include "platform/secret_store.hpp"

#include "db/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;

SecretOptions file_only(const fs::path& dir) {
  SecretOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return o;
}

const std::string kPassword = "p@ss;{word} 中文😀";

TEST(SecretStore, RoundTripThroughTheKeyFile) {
  test::TempDir tmp;
  const SecretOptions o = file_only(tmp / "keys");
  const std::string stored = protect(kPassword, o);
  EXPECT_TRUE(is_protected(stored));
  EXPECT_EQ(stored.rfind("zelvo-secret:v1:aes:", 0), 0u);
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);
  EXPECT_EQ(unprotect(stored, o), kPassword);
  // A fresh nonce each time.
  EXPECT_NE(protect(kPassword, o), stored);
  EXPECT_EQ(unprotect(protect("", o), o), "");
}

TEST(SecretStore, PlainTextReadsBackUnchanged) {
  for (const std::string plain : {"", "plain", "中文 密码", "zelvo:secret", "  blanks  "}) {
    EXPECT_FALSE(is_protected(plain));
    EXPECT_EQ(unprotect(plain, SecretOptions{}), plain);
  }
}

TEST(SecretStore, DamagedOrForeignValuesAreRefused) {
  test::TempDir tmp;
  const SecretOptions o = file_only(tmp / "keys");
  const std::string stored = protect(kPassword, o);
  const std::string body = stored.substr(std::string("zelvo-secret:v1:aes:").size());

  std::string flipped = stored;
  const std::size_t at = stored.size() - body.size() + body.size() / 2;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  std::string truncated = stored.substr(0, stored.size() - 8);

  const std::vector<std::string> bad = {
      flipped, truncated, "zelvo-secret:v1:aes:", "zelvo-secret:v1:aes:!!!!", "zelvo-secret:v9:other:abc",
      "zelvo-secret:v1:ss:../../etc", "zelvo-secret:v1:aes:" + body.substr(4) + "AAAA",
  };
  for (const std::string& b : bad) {
    try {
      const std::string out = unprotect(b, o);
      ADD_FAILURE() << "accepted " << b << " as " << out;
    } catch (const SecretError& e) {
      EXPECT_EQ(std::string(e.what()).find("p@ss"), std::string::npos);
    }
  }
  // Another user's (another folder's) key does not open it.
  EXPECT_THROW(unprotect(stored, file_only(tmp / "other")), SecretError);
}

TEST(SecretStore, KeyFileIsPrivateAndNeverFollowsLinks) {
  test::TempDir tmp;
  const fs::path dir = tmp / "keys";
  const SecretOptions o = file_only(dir);
  const std::string stored = protect("x", o);
  struct stat st {};
  ASSERT_EQ(::stat(secret_key_path(o).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A key readable by others is refused rather than used.
  ASSERT_EQ(::chmod(secret_key_path(o).c_str(), 0644), 0);
  EXPECT_THROW(unprotect(stored, o), SecretError);
  EXPECT_THROW(protect("y", o), SecretError);

  // A link planted where the key belongs is neither followed nor overwritten.
  const fs::path dir2 = tmp / "keys2";
  fs::create_directories(dir2);
  const fs::path target = tmp / "target";
  { std::ofstream(target) << "do not touch"; }
  fs::create_symlink(target, dir2 / "secret.key");
  EXPECT_THROW(protect("y", file_only(dir2)), SecretError);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "do not touch");
}

TEST(SecretStore, WithoutASessionBusTheKeyFileIsUsed) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  test::TempDir tmp;
  SecretOptions o;
  o.key_dir = tmp / "keys";
  o.use_secret_service = true;
  const std::string stored = protect(kPassword, o);
  EXPECT_EQ(stored.rfind("zelvo-secret:v1:aes:", 0), 0u);
  EXPECT_EQ(unprotect(stored, o), kPassword);
  // A reference into a keyring that is not there is a clear error.
  EXPECT_THROW(unprotect("zelvo-secret:v1:ss:0123456789abcdef0123456789abcdef", o), SecretError);
}

// Run by with_keyring.sh inside a private session with a GNOME keyring (which sets
// ZELVO_REQUIRE_SECRET_SERVICE); elsewhere it runs only when a Secret Service answers.
TEST(SecretStore, SecretServiceRoundTripWhenOneAnswers) {
  const bool required = std::getenv("ZELVO_REQUIRE_SECRET_SERVICE") != nullptr;
  if (!required) GTEST_SKIP() << "needs a private Secret Service keyring: runs under with_keyring.sh "
                               "(ctest SecretStore.SecretServiceInPrivateKeyring)";
  test::TempDir tmp;
  SecretOptions o;
  o.key_dir = tmp / "keys";
  const std::string stored = protect(kPassword, o);
  ASSERT_EQ(stored.rfind("zelvo-secret:v1:ss:", 0), 0u) << "the keyring did not answer: " << stored.substr(0, 20);
  EXPECT_FALSE(std::filesystem::exists(secret_key_path(o)));
  EXPECT_EQ(stored.find("p@ss"), std::string::npos);
  EXPECT_EQ(unprotect(stored, o), kPassword);
  forget(stored, o);
  EXPECT_THROW(unprotect(stored, o), SecretError);
  // A reference the keyring does not hold is a clear error, never a wrong password.
  EXPECT_THROW(unprotect("zelvo-secret:v1:ss:0123456789abcdef0123456789abcdef", o), SecretError);
}

}  // namespace
}  // namespace zelvo::platform
