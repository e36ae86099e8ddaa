// The secret store on Windows: the Credential Manager, and DPAPI without it.
#include "platform/secret_store.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

#include <wincred.h>

using namespace zelvo::platform;

namespace {
// Quotes, Chinese and an emoji check that the secret survives byte for byte. The tests also look
// for "word" in the stored form to show that it holds no readable text.
const std::string kSecret = "p@ss \"word\" 密码 😀";
}

TEST(WinSecrets, CredentialManagerRoundTripAndForget) {
  const std::string stored = protect(kSecret);
  // rfind with position 0 tests only the start of the string, so this means "begins with".
  ASSERT_EQ(stored.rfind("zelvo-secret:v1:cred:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("word"), std::string::npos);
  EXPECT_EQ(unprotect(stored), kSecret);

  // The credential is in the Credential Manager, where the system's tools see it.
  const std::wstring target = L"Zelvo Pro/secret/" + wintest::wide(stored.substr(std::string("zelvo-secret:v1:cred:").size()));
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c));
  // The blob has a size and no terminating NUL, so the string must be built with its length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), kSecret);
  ::CredFree(c);

  // The stored string is only a reference to the credential. Once that is deleted, the unchanged
  // string can no longer be resolved.
  forget(stored);
  EXPECT_THROW(unprotect(stored), SecretError);
}

TEST(WinSecrets, DpapiWithoutTheCredentialManager) {
  SecretOptions o;
  o.use_secret_service = false;
  const std::string stored = protect(kSecret, o);
  ASSERT_EQ(stored.rfind("zelvo-secret:v1:dpapi:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("word"), std::string::npos);
  EXPECT_EQ(unprotect(stored, o), kSecret);
  std::string damaged = stored;
  // An "A" becomes "B" and anything else becomes "A", so the character is sure to change while the
  // length stays the same.
  damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_THROW(unprotect(damaged, o), SecretError);
}

TEST(WinSecrets, PlainTextPassesAndForeignFormsAreRefused) {
  EXPECT_EQ(unprotect("plain password"), "plain password");
  EXPECT_FALSE(is_protected("plain password"));
  // Text that carries the store's own prefix but cannot be read must raise an error. Passing it
  // through like plain text would hand the marker itself to the caller as a password.
  for (const char* bad : {"zelvo-secret:v1:cred:xyz", "zelvo-secret:v1:dpapi:!!!", "zelvo-secret:v1:aes:AAAA",
                          "zelvo-secret:v9:other"})
    EXPECT_THROW(unprotect(bad), SecretError) << bad;
}
