// The users file that --users preloads into the user table: one row per line,
// name TAB directory TAB password hash. The third field is empty (any password) or a crypt(3)
// string; a clear-text password is refused. Blank lines and lines starting with "#" are skipped.
#pragma once

#include <string>

#include "user_table.h"

namespace brevan {

// Adds every row of the file at path to table (a later row for the same name replaces the
// earlier one). On failure table is left unchanged and error names the file and line
// ("users.txt:3: ..."); it never repeats a password field.
bool loadUsersFile(const std::string& path, UserTable& table, std::string& error);

}  // namespace brevan
