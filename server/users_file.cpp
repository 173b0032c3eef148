/*
 * Reads the users file line by line into a copy of the table, turning each line into a row with
 * parseLine and stopping at the first bad line; the table is replaced by the copy only after the
 * whole file has been read.
 */
#include "users_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "password_hash.h"

namespace brevan {

namespace {

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

// Empty fields are kept: "a\t\tb" gives "a", "", "b", and a trailing TAB gives an empty last
// field.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The reason a line cannot become a row, or "" when row holds it.
std::string parseLine(const std::string& line, UserRow& row) {
  std::vector<std::string> fields = splitTabs(line);
  if (fields.size() != 3) {
    return "expected name, directory and password hash separated by two TABs, found " +
           std::to_string(fields.size()) + " field(s)";
  }
  if (fields[0].empty()) return "empty user name";
  const std::string& hash = fields[2];
  // The reasons never quote the hash field.
  if (!hash.empty() && hash[0] != '$') {
    return "the password field is not a crypt(3) hash; clear-text passwords are refused "
           "(make one with brevan --hash-password)";
  }
  if (!hash.empty() && !isSupportedHash(hash)) {
    return "the password hash is not one this system can check";
  }
  std::optional<std::string> directory = canonicalDirectory(fields[1]);
  if (!directory) return "directory cannot be entered: " + fields[1];
  row = UserRow{fields[0], *directory, hash};
  return {};
}

}  // namespace

bool loadUsersFile(const std::string& path, UserTable& table, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  UserTable loaded = table;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Drops the CR of a CRLF file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "#" in the first column marks a comment; skipped lines still count toward line
    // numbers.
    if (isBlank(line) || line[0] == '#') continue;
    UserRow row;
    std::string reason = parseLine(line, row);
    if (!reason.empty()) {
      error = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    }
    loaded.AddOrUpdate(std::move(row));
  }
  // getline stops both at end of file and on a read error; only the first counts as success.
  if (!in.eof()) {
    error = path + ": cannot read";
    return false;
  }
  table = std::move(loaded);
  return true;
}

}  // namespace brevan
