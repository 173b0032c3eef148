// The command line of brevan. With no argument it opens the window and listens on port 21.
#pragma once

#include <string>
#include <vector>

namespace brevan {

struct ProgramOptions {
  std::string port = "21";
  bool headless = false;
  std::string usersFile;  // empty: the table starts empty
  std::string codePage = "CP932";
  std::string contact = "ftp-admin@localhost";
  bool hashPassword = false;
  bool help = false;
  std::string error;  // non-empty when the command line is not usable; says why
};

// args are the arguments after the program name. Value options take "--opt value" or
// "--opt=value". Parsing stops at the first error.
ProgramOptions parseOptions(const std::vector<std::string>& args);
ProgramOptions parseOptions(int argc, const char* const argv[]);

std::string usageText();

}  // namespace brevan
