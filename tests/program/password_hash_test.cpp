/*
 * Tests hashPassword, verifyPassword and isSupportedHash against crypt(3) hash strings. New hashes
 * use SHA-512 crypt with a fresh 16-character salt, and verification accepts any method the
 * system's crypt_r knows. Malformed or unknown hashes are refused.
 */
#include "password_hash.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brevan {
namespace {

TEST(PasswordHash, IsSha512CryptWithSixteenCharSaltAndFreshSaltEachTime) {
  std::string first = hashPassword("secret");
  std::string second = hashPassword("secret");
  ASSERT_EQ(first.rfind("$6$", 0), 0u) << first;
  // The salt starts after "$6$" at index 3 and ends at the next '$', so a 16-character salt puts
  // that '$' at index 19.
  size_t saltEnd = first.find('$', 3);
  ASSERT_EQ(saltEnd, 3u + 16u) << first;
  EXPECT_EQ(first.substr(3, 16).find_first_not_of(
                "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(first.find("secret"), std::string::npos);
  // Two hashes of the same password differ, which shows that each call draws a new salt.
  EXPECT_NE(first, second);
  EXPECT_TRUE(isSupportedHash(first));
}

TEST(PasswordHash, VerifiesOnlyTheExactPassword) {
  const std::string stored = hashPassword("Secret1");
  struct Case {
    const char* given;
    bool accepted;
  };
  const Case cases[] = {{"Secret1", true}, {"secret1", false},  {"SECRET1", false},
                        {"Secret", false}, {"Secret12", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(verifyPassword(stored, c.given), c.accepted) << c.given;
  }
  // crypt(3) reads up to a NUL; what follows it must not be ignored.
  EXPECT_FALSE(verifyPassword(stored, std::string("Secret1\0x", 9)));
}

// An empty stored hash matches every password, the empty one included.
TEST(PasswordHash, EmptyStoredAcceptsAnyPassword) {
  EXPECT_TRUE(verifyPassword("", ""));
  EXPECT_TRUE(verifyPassword("", "anything"));
}

TEST(PasswordHash, AcceptsOtherMethodsTheSystemSupports) {
  // crypt_data is zeroed, as crypt_r expects before its first use.
  crypt_data data{};
  std::string sha256 = crypt_r("pw", "$5$abcdefgh$", &data);
  ASSERT_EQ(sha256.rfind("$5$", 0), 0u);
  EXPECT_TRUE(verifyPassword(sha256, "pw"));
  EXPECT_FALSE(verifyPassword(sha256, "PW"));
}

TEST(PasswordHash, RefusesHashesThatCouldNeverMatch) {
  std::string good = hashPassword("pw");
  EXPECT_FALSE(isSupportedHash(""));
  EXPECT_FALSE(isSupportedHash("pw"));
  EXPECT_FALSE(isSupportedHash("$"));
  EXPECT_FALSE(isSupportedHash("$99$salt$hash"));
  // Dropping the last character of a valid hash leaves a string that crypt cannot reproduce, so it
  // is refused.
  EXPECT_FALSE(isSupportedHash(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(verifyPassword("$99$salt$hash", "pw"));
  EXPECT_FALSE(verifyPassword("garbage", "pw"));
}

}  // namespace
}  // namespace brevan
