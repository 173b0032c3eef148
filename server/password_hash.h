// Password hashing for the user table: only crypt(3) strings are ever kept, never clear text.
#pragma once

#include <string>

namespace brevan {

// A SHA-512 crypt(3) string "$6$<16 salt chars>$..." for clear, with a fresh random salt.
// Throws std::runtime_error when the system cannot hash (no randomness, no crypt support).
std::string hashPassword(const std::string& clear);

// True when stored is empty (the user accepts any password) or when given hashes to stored
// under stored's own method. Any crypt(3) method the system supports works. The comparison
// takes the same time wherever the strings differ.
bool verifyPassword(const std::string& stored, const std::string& given);

// True when stored is a whole crypt(3) string ("$id$...") that the system can check passwords
// against.
bool isSupportedHash(const std::string& stored);

}  // namespace brevan
