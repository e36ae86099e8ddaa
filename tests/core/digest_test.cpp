// Hex and SHA-256 digests against the published test vectors (FIPS 180-2).
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace zelvo::digest {
namespace {

// The 56-byte text leaves no room in its 64-byte block for the padding and the length field, so a
// second block is needed.
const std::pair<std::string, std::string> kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, HexWritesTwoLowerCaseDigitsPerByte) {
  // The length is given because the first byte is zero and would otherwise end the text at once.
  EXPECT_EQ(hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex(""), "");
}

TEST(Digest, Sha256OfWholeTextOfPiecesAndOfAFile) {
  // The process id keeps test processes running at the same time from sharing the file.
  const auto file = std::filesystem::temp_directory_path() / ("zelvo-digest-" + std::to_string(::getpid()));
  for (const auto& [data, want] : kVectors) {
    SCOPED_TRACE(data.substr(0, 20));
    EXPECT_EQ(sha256_hex(data), want);
    Sha256 pieces;  // pieces of 7 bytes: block boundaries fall inside them
    for (std::size_t i = 0; i < data.size(); i += 7) pieces.update(std::string_view(data).substr(i, 7));
    EXPECT_EQ(pieces.hex_digest(), want);
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // hashed.
    std::ofstream(file, std::ios::binary) << data;
    EXPECT_EQ(sha256_file_hex(file), want);
  }
  std::filesystem::remove(file);
  // A missing file must throw, not give the digest of empty text.
  EXPECT_THROW(sha256_file_hex(file), std::runtime_error);
}

}  // namespace
}  // namespace zelvo::digest
