/*
 * Turns command-line arguments into ProgramOptions, stopping at the first problem, which is stored
 * in options.error rather than thrown. Value options take "--name=value" or "--name value"; flags
 * refuse an inline value. A repeated option keeps its last value.
 */
#include "options.h"

namespace brevan {

namespace {

bool validPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // At most five digits, so stoi cannot overflow: "70000" passes the digit check but fails here,
  // while "0" is accepted.
  return std::stoi(text) <= 65535;
}

}  // namespace

ProgramOptions parseOptions(const std::vector<std::string>& args) {
  ProgramOptions options;
  for (size_t i = 0; i < args.size() && options.error.empty(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::string value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first "=": "--port=21" gives name
    // "--port" and value "21".
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    }

    std::string* target = nullptr;
    if (name == "--port")
      target = &options.port;
    else if (name == "--users")
      target = &options.usersFile;
    else if (name == "--codepage")
      target = &options.codePage;
    else if (name == "--contact")
      target = &options.contact;

    if (target != nullptr) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          options.error = "option " + name + " needs a value";
          break;
        }
        // The next argument is taken whatever it looks like: "--port --headless" stores
        // "--headless" as the port, which then fails validation.
        value = args[++i];
      }
      if (value.empty()) {
        options.error = "option " + name + " needs a non-empty value";
        break;
      }
      *target = value;
      // The port is stored before it is checked, so an invalid one stays in options.port beside
      // the error; the loop condition then ends parsing.
      if (target == &options.port && !validPort(value)) {
        options.error = "invalid port: " + value + " (expected a number from 0 to 65535)";
      }
      continue;
    }

    bool* flag = nullptr;
    if (name == "--headless")
      flag = &options.headless;
    else if (name == "--hash-password")
      flag = &options.hashPassword;
    else if (name == "--help")
      flag = &options.help;
    if (flag != nullptr && !inlineValue) {
      *flag = true;
    } else if (flag != nullptr) {
      options.error = "option " + name + " takes no value";
    } else if (arg.rfind("-", 0) == 0) {
      options.error = "unknown option: " + name;
    } else {
      options.error = "unexpected argument: " + arg;
    }
  }
  return options;
}

ProgramOptions parseOptions(int argc, const char* const argv[]) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name in argv[0].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseOptions(args);
}

std::string usageText() {
  return "Usage: brevan [options]\n"
         "A desktop FTP server. With no option it opens its window and listens on port 21.\n"
         "\n"
         "  --port N           listen on control port N (0-65535; 0 picks a free port)\n"
         "  --headless         run without a window; log lines go to standard output;\n"
         "                     SIGINT or SIGTERM stops the server\n"
         "  --users FILE       preload the user table from FILE: one user per line,\n"
         "                     name TAB directory TAB crypt(3) hash (empty: any password)\n"
         "  --codepage NAME    code page of command lines and listings (default CP932)\n"
         "  --contact ADDRESS  contact address shown to clients (default ftp-admin@localhost)\n"
         "  --hash-password    read a password from standard input, print its crypt(3) hash\n"
         "                     for a users file, and exit\n"
         "  --help             show this text and exit\n";
}

}  // namespace brevan
