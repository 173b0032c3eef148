/*
 * Keeps the user rows in a vector, finds them by name with ASCII case folded, and checks a login
 * by verifying the password against the row's crypt(3) hash; canonicalDirectory vets the directory
 * a row may hold.
 */
#include "user_table.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "password_hash.h"

namespace brevan {

namespace {

// Only A to Z fold, so bytes beyond ASCII must match exactly.
char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

int UserTable::Find(const std::string& name) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (equalIgnoringAsciiCase(rows_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

void UserTable::AddOrUpdate(UserRow row) {
  // Removing first keeps each name in the table at most once.
  int old = Find(row.name);
  if (old >= 0) Remove(old);
  rows_.push_back(std::move(row));
}

void UserTable::Remove(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  rows_.erase(rows_.begin() + row);
}

bool UserTable::CheckLogin(const std::string& user, const std::string& passwd,
                           std::string& home) const {
  int row = Find(user);
  if (row < 0) return false;
  const UserRow& found = rows_[static_cast<size_t>(row)];
  if (!verifyPassword(found.passwordHash, passwd)) return false;
  home = found.directory;
  // Only one trailing slash goes: "/srv/ftp/" becomes "/srv/ftp" and "/" becomes "".
  if (!home.empty() && home.back() == '/') home.pop_back();
  return true;
}

std::optional<std::string> canonicalDirectory(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // realpath with a null buffer allocates the result, which is freed here with free.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(text.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  struct stat st;
  // The resolved target, not a link, must be a directory.
  if (stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (access(resolved.get(), X_OK) != 0) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace brevan
