/*
 * Checks the Z85 encoder against a reference vector and its extreme inputs, and checks that
 * invocation keys are 20 characters of the Z85 alphabet and differ from one call to the next.
 */
#include "shell/z85.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string_view>

namespace corvane::shell {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  const std::array<std::uint8_t, 8> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // Eight bytes give ten characters: five for each four bytes.
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
}

TEST(Z85, EncodesTheExtremes) {
  const std::array<std::uint8_t, 4> zeros{};
  const std::array<std::uint8_t, 4> ones = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(Z85, InvocationKeyIsTwentyCharactersOfTheAlphabet) {
  constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    std::string key = new_invocation_key();
    // Twenty characters encode 16 bytes.
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_NE(alphabet.find(c), std::string_view::npos) << key;
    keys.insert(key);
  }
  // All 8 keys must be distinct.
  EXPECT_EQ(keys.size(), 8u);
}

}  // namespace
}  // namespace corvane::shell
