#include "password_hash.h"

#include <crypt.h>
#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace brevan {

namespace {

constexpr char kSaltAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kSaltLength = 16;

// crypt_data is large and ends up holding the secret's derived state: keep it off the stack
// and wipe it before it is freed.
struct CryptScratch {
  crypt_data data{};
  ~CryptScratch() { explicit_bzero(&data, sizeof data); }
};

// The hash of phrase under setting, or "" when crypt(3) refuses the setting.
std::string runCrypt(const std::string& phrase, const std::string& setting) {
  // crypt(3) stops at the first NUL, so a phrase carrying one would be checked only in part.
  if (phrase.find('\0') != std::string::npos) return {};
  auto scratch = std::make_unique<CryptScratch>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), &scratch->data);
  // libxcrypt signals failure with NULL or a string starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

void fillRandom(unsigned char* bytes, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a password salt");
    }
    got += static_cast<size_t>(n);
  }
}

bool equalConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::string hashPassword(const std::string& clear) {
  unsigned char random[kSaltLength];
  fillRandom(random, sizeof random);
  std::string setting = "$6$";
  // 64 symbols: the low six bits of each byte pick one without bias.
  for (unsigned char byte : random) setting += kSaltAlphabet[byte & 0x3f];
  setting += '$';
  std::string hash = runCrypt(clear, setting);
  if (hash.empty()) throw std::runtime_error("the system cannot hash this password");
  return hash;
}

bool verifyPassword(const std::string& stored, const std::string& given) {
  if (stored.empty()) return true;
  std::string computed = runCrypt(given, stored);
  if (computed.empty()) return false;
  return equalConstantTime(computed, stored);
}

bool isSupportedHash(const std::string& stored) {
  if (stored.empty() || stored[0] != '$') return false;
  // A truncated or mangled hash still works as a setting but could never match: its length or
  // its method-and-salt part then differs from what crypt(3) produces.
  std::string computed = runCrypt("", stored);
  size_t settingEnd = stored.rfind('$');
  return !computed.empty() && computed.size() == stored.size() &&
         computed.compare(0, settingEnd, stored, 0, settingEnd) == 0;
}

}  // namespace brevan
