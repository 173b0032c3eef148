// UserTable: who may log in and where each user's files are. The window edits it, the users file
// fills it, and the session router checks logins against it. Rows stand in the order they were
// added; an updated row moves to the end.
//
// No clear-text password is ever held: passwordHash is a crypt(3) string or empty (any password
// is accepted).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brevan {

struct UserRow {
  std::string name;
  std::string directory;  // canonical absolute path, as canonicalDirectory gave it
  std::string passwordHash;
};

class UserTable {
 public:
  // The first row whose whole name equals name, ASCII letter case ignored; -1 when none.
  int Find(const std::string& name) const;
  // Removes the row that Find names, then appends row at the end.
  void AddOrUpdate(UserRow row);
  // Ignores a row number outside the table.
  void Remove(int row);
  const std::vector<UserRow>& rows() const { return rows_; }

  // Accepts user when a row is found and its hash is empty or matches passwd; home is then the
  // row's directory without a trailing "/" (the root "/" becomes ""). False for an unknown user
  // or a wrong password, home untouched.
  bool CheckLogin(const std::string& user, const std::string& passwd, std::string& home) const;

 private:
  std::vector<UserRow> rows_;
};

// The canonical absolute form (symlinks resolved) of an existing directory that this process may
// enter; nullopt otherwise. A relative text is taken from the current directory, which is not
// changed.
std::optional<std::string> canonicalDirectory(const std::string& text);

}  // namespace brevan
