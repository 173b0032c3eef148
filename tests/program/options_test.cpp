/*
 * Tests parseOptions, which turns command-line words, given as a string list or as argc and argv,
 * into a ProgramOptions whose error text stays empty on success. It also checks that usageText
 * mentions every option. The cases cover the defaults, both value forms, the accepted port range
 * and each error message.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevan {
namespace {

TEST(Options, DefaultsOpenTheWindowOnPort21) {
  ProgramOptions o = parseOptions({});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.port, "21");
  EXPECT_FALSE(o.headless);
  EXPECT_EQ(o.usersFile, "");
  EXPECT_EQ(o.codePage, "CP932");
  EXPECT_EQ(o.contact, "ftp-admin@localhost");
  EXPECT_FALSE(o.hashPassword);
  EXPECT_FALSE(o.help);
}

TEST(Options, AcceptsBothValueForms) {
  ProgramOptions o =
      parseOptions({"--port", "2121", "--headless", "--users=/etc/u.txt", "--codepage", "EUC-JP",
                    "--contact=a@b", "--hash-password", "--help"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.port, "2121");
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.usersFile, "/etc/u.txt");
  EXPECT_EQ(o.codePage, "EUC-JP");
  EXPECT_EQ(o.contact, "a@b");
  EXPECT_TRUE(o.hashPassword);
  EXPECT_TRUE(o.help);

  // The argv form counts the program name in argc and skips it; a value given as the next word is
  // taken whole, so the '=' inside u=v.txt stays part of the file name.
  const char* argv[] = {"brevan", "--port=0", "--users", "u=v.txt"};
  o = parseOptions(4, argv);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.port, "0");
  EXPECT_EQ(o.usersFile, "u=v.txt");
}

TEST(Options, PortRange) {
  // A port passes only as plain decimal digits worth at most 65535 and no longer than five
  // characters: 00021 passes while 000021 fails, as do a sign, a space or empty text.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},   {"65535", true},   {"65536", false}, {"99999", false},
      {"-1", false}, {"+21", false},    {"21x", false},   {" 21", false},
      {"", false},   {"000021", false}, {"00021", true},
  };
  for (const auto& [port, ok] : cases) {
    ProgramOptions o = parseOptions({std::string("--port=") + port});
    EXPECT_EQ(o.error.empty(), ok) << port << ": " << o.error;
  }
}

TEST(Options, Errors) {
  // An unknown option is reported by its name alone, without any =value, and single-dash forms
  // count as unknown.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-p", "21"}, "unknown option: -p"},
      {{"--bogus=1"}, "unknown option: --bogus"},
      {{"extra"}, "unexpected argument: extra"},
      {{"--port"}, "option --port needs a value"},
      {{"--users="}, "option --users needs a non-empty value"},
      {{"--headless=yes"}, "option --headless takes no value"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(parseOptions(args).error, message) << args[0];
  }
}

TEST(Options, UsageNamesEveryOption) {
  std::string usage = usageText();
  for (const char* option : {"--port", "--headless", "--users", "--codepage", "--contact",
                             "--hash-password", "--help"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace brevan
