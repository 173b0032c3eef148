/*
 * Checks CodePage, which converts UTF-8 text to a code page's bytes with toWire and back with
 * fromWire. CP932 is the default. ASCII, including control bytes and NULs, passes both ways
 * unchanged. Decoding turns each byte that cannot be decoded into U+FFFD and keeps what follows.
 * Encoding writes "?" for each unencodable character and each malformed UTF-8 byte. Names that are
 * unknown or not ASCII-compatible make the constructor throw RuntimeError with
 * kErrInvalidArgument.
 */
#include "code_page.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime_error.h"

namespace brevand {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(CodePageTest, JapaneseRoundTripsThroughCp932) {
  CodePage codePage;
  EXPECT_EQ(codePage.name(), "CP932");
  const std::string text = "150 Opening ファイル「読込.txt」 ～－ ｶﾅ (12 bytes)";
  const std::string wire = codePage.toWire(text);
  EXPECT_EQ(codePage.fromWire(wire), text);

  EXPECT_EQ(codePage.toWire("ファイル"), "\x83\x74\x83\x40\x83\x43\x83\x8B");
  EXPECT_EQ(codePage.fromWire("\x83\x74\x83\x40\x83\x43\x83\x8B"), "ファイル");
  EXPECT_EQ(codePage.toWire("～－"), "\x81\x60\x81\x7C");
  EXPECT_EQ(codePage.toWire("ｱ"), "\xB1");
}

TEST(CodePageTest, AsciiPassesUnchanged) {
  CodePage codePage;
  // The count 23 is the literal's 22 characters plus its terminating NUL, so with the appended
  // '\0' the line ends in two zero bytes; backslash and tilde must also come back as themselves.
  const std::string line = std::string("RETR dir\\name~1.txt\r\n\t", 23) + std::string(1, '\0');
  EXPECT_EQ(codePage.toWire(line), line);
  EXPECT_EQ(codePage.fromWire(line), line);
  EXPECT_EQ(codePage.toWire(""), "");
  EXPECT_EQ(codePage.fromWire(""), "");
}

struct DecodeCase {
  std::string wire;
  std::string utf8;
};

class CodePageDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(CodePageDecodeTest, InvalidBytesBecomeReplacementAndTheRestSurvives) {
  CodePage codePage;
  EXPECT_EQ(codePage.fromWire(GetParam().wire), GetParam().utf8);
}

// Each invalid byte yields its own replacement; a lead byte without a valid trail byte is replaced
// alone, and the byte after it is decoded afresh.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CodePageDecodeTest,
    testing::Values(DecodeCase{"\x80", kReplacement},
                    DecodeCase{"A\xA0"
                               "B",
                               "A" + kReplacement + "B"},
                    DecodeCase{"\xFD\xFE\xFF", kReplacement + kReplacement + kReplacement},
                    // A lead byte cut off at the end of the line.
                    DecodeCase{"CWD \x83", "CWD " + kReplacement},
                    // A lead byte followed by ASCII keeps the ASCII.
                    DecodeCase{"\x83 ok\x83\x74", kReplacement + " ok" + "フ"}));

TEST(CodePageTest, UnencodableCharactersBecomeQuestionMarks) {
  CodePage codePage;
  EXPECT_EQ(codePage.toWire("€5"), "?5");
  EXPECT_EQ(codePage.toWire("a😀b한"), "a?b?");
  EXPECT_EQ(codePage.toWire("ファ€イル"), "\x83\x74\x83\x40?\x83\x43\x83\x8B");
  EXPECT_EQ(codePage.toWire(kReplacement), "?");
}

TEST(CodePageTest, MalformedUtf8BecomesQuestionMarks) {
  CodePage codePage;
  EXPECT_EQ(codePage.toWire("a\xFF"
                            "b"),
            "a?b");
  // A cut-off three-byte sequence gives one "?" per byte present, here two, not one per character.
  EXPECT_EQ(codePage.toWire("a\xE3\x83"), "a??");
  EXPECT_EQ(codePage.toWire("\xED\xA0\x80x"), "???x");  // an encoded surrogate
  EXPECT_EQ(codePage.toWire("\xC0\xAFx"), "??x");       // an overlong "/"
}

TEST(CodePageTest, LongTextConvertsWhole) {
  CodePage codePage;
  std::string text;
  // Each round is 5 wire bytes, 25000 in all: ｱ takes one byte, 表 takes two, and € and the stray
  // \x80 become one "?" each, which decode back as plain "?".
  for (int i = 0; i < 5000; ++i) text += "ｱ表€\x80";
  const std::string wire = codePage.toWire(text);
  EXPECT_EQ(wire.size(), 5000u * 5);
  const std::string back = codePage.fromWire(wire);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "ｱ表??";
  EXPECT_EQ(back, expected);
}

TEST(CodePageTest, OtherCodePagesWork) {
  CodePage eucJp("EUC-JP");
  EXPECT_EQ(eucJp.toWire("ファイル"), "\xA5\xD5\xA5\xA1\xA5\xA4\xA5\xEB");
  CodePage utf8("UTF-8");
  EXPECT_EQ(utf8.toWire("ファイル"), "ファイル");
  EXPECT_EQ(utf8.fromWire("a\xFF"), "a" + kReplacement);
  // A stateful code page gets its "?" and its closing shift in the right place.
  CodePage jis("ISO-2022-JP");
  const std::string wire = jis.toWire("ファ€");
  // The closing shift comes before the "?", so the unencodable character is written in single-byte
  // mode and decodes back as "?".
  EXPECT_EQ(wire, "\x1B$B%U%!\x1B(B?");
  EXPECT_EQ(jis.fromWire(wire), "ファ?");
}

TEST(CodePageTest, UnknownOrNonAsciiCodePagesAreRefused) {
  // Each name must be refused with kErrInvalidArgument, including the empty name; a constructor
  // that succeeds is recorded as a failure.
  for (const char* name : {"NO-SUCH-CODE-PAGE", "", "UTF-16", "EBCDIC-US"}) {
    try {
      CodePage codePage(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.number(), kErrInvalidArgument) << name;
    }
  }
}

}  // namespace
}  // namespace brevand
