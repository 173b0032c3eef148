// brevan: the FTP server program. With no argument it opens its window and listens on port 21;
// --headless serves without a window, logging to standard output.
#include <iostream>
#include <string>

#include "headless.h"
#include "options.h"
#include "password_hash.h"
#include "process_setup.h"
#include "user_table.h"
#include "users_file.h"
#ifdef BREVAN_WITH_WINDOW
#include "window_main.h"
#endif

int main(int argc, char* argv[]) {
  using namespace brevan;
  ProgramOptions options = parseOptions(argc, argv);
  if (!options.error.empty()) {
    std::cerr << "brevan: " << options.error << "\n" << usageText();
    return 2;
  }
  if (options.help) {
    std::cout << usageText();
    return 0;
  }
  if (options.hashPassword) {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::cout << hashPassword(password) << "\n";
    return 0;
  }

  raiseDescriptorLimit();
  ignoreFatalSignals();

  UserTable users;
  if (!options.usersFile.empty()) {
    std::string error;
    if (!loadUsersFile(options.usersFile, users, error)) {
      std::cerr << "brevan: " << error << "\n";
      return 2;
    }
  }
  if (options.headless) return runHeadless(options, users);
#ifdef BREVAN_WITH_WINDOW
  return runWindow(options, users);
#else
  std::cerr << "brevan: built without a window; use --headless\n";
  return 2;
#endif
}
