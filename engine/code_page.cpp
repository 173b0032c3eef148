#include "code_page.h"

#include <iconv.h>

#include <cerrno>

#include "runtime_error.h"

namespace brevand {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Command words, numbers and paths are ASCII; a code page that changes them (UTF-16, EBCDIC)
// cannot carry FTP, and the ASCII fast path below would be wrong for it.
constexpr std::string_view kAsciiProbe = "ABCXYZabcxyz0123456789 ,.:-_/+\r\n";

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementWire = "?";

bool isPlainAscii(std::string_view text) {
  for (unsigned char c : text) {
    // ESC, SO and SI start shift sequences in stateful code pages, so they take the slow path.
    if (c >= 0x80 || c == 0x1B || c == 0x0E || c == 0x0F) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 character at the start of text, or 0 when it is malformed.
size_t utf8CharLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  unsigned char lead = byte(0);
  size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
  if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
  if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
  return length;
}

size_t oneByte(std::string_view) {
  return 1;
}

// What stands in for input that does not convert: either bytes written to the output as they are
// (U+FFFD in UTF-8), or text fed through the converter itself, so that a stateful code page
// gets its "?" in the right shift state.
struct Replacement {
  std::string_view raw;
  std::string_view converted;
};

// Runs one whole text through iconv. What does not convert is replaced and skipped, so the rest of
// the text always comes through: skipLength tells how many input bytes one replacement stands for.
std::string convert(void* handle, std::string_view input, Replacement replacement,
                    size_t (*skipLength)(std::string_view)) {
  iconv_t converter = static_cast<iconv_t>(handle);
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::string output(input.size() * 2 + 16, '\0');
  size_t used = 0;

  // Converts until the input is used up or a character does not convert (its errno is returned).
  // A null input asks a stateful converter to write its return to the initial shift state.
  auto pump = [&](char** in, size_t* inLeft) {
    while (true) {
      char* out = output.data() + used;
      size_t outLeft = output.size() - used;
      size_t result = iconv(converter, in, inLeft, &out, &outLeft);
      int error = errno;
      used = out - output.data();
      if (result != static_cast<size_t>(-1)) return 0;
      if (error != E2BIG) return error;
      output.resize(output.size() * 2);
    }
  };

  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (inLeft > 0 && pump(&in, &inLeft) != 0) {
    // EILSEQ (cannot convert) or EINVAL (cut short at the end): replace and move on.
    size_t skip = skipLength(std::string_view(in, inLeft));
    if (skip == 0 || skip > inLeft) skip = 1;
    in += skip;
    inLeft -= skip;
    if (!replacement.converted.empty()) {
      char* text = const_cast<char*>(replacement.converted.data());
      size_t textLeft = replacement.converted.size();
      pump(&text, &textLeft);
    } else {
      if (output.size() - used < replacement.raw.size()) output.resize(output.size() * 2);
      output.replace(used, replacement.raw.size(), replacement.raw);
      used += replacement.raw.size();
    }
  }
  pump(nullptr, nullptr);
  output.resize(used);
  return output;
}

void closeConverter(void*& handle) {
  if (handle != kNoConverter) iconv_close(static_cast<iconv_t>(handle));
  handle = kNoConverter;
}

}  // namespace

CodePage::CodePage(const std::string& name)
    : name_(name),
      toWire_(iconv_open(name.c_str(), "UTF-8")),
      fromWire_(iconv_open("UTF-8", name.c_str())) {
  // The destructor does not run for a constructor that throws. iconv reads an empty name as the
  // locale's own charset, which is not a code page that anyone named.
  if (toWire_ == kNoConverter || fromWire_ == kNoConverter || name.empty()) {
    closeConverter(toWire_);
    closeConverter(fromWire_);
    throw RuntimeError(kErrInvalidArgument, "Unknown code page: " + name);
  }
  if (convert(toWire_, kAsciiProbe, {kReplacementWire, {}}, oneByte) != kAsciiProbe) {
    closeConverter(toWire_);
    closeConverter(fromWire_);
    throw RuntimeError(kErrInvalidArgument, "Code page does not keep ASCII: " + name);
  }
}

CodePage::~CodePage() {
  closeConverter(toWire_);
  closeConverter(fromWire_);
}

std::string CodePage::toWire(std::string_view utf8) const {
  if (isPlainAscii(utf8)) return std::string(utf8);
  // A character the code page lacks is one "?", however many UTF-8 bytes it takes; a malformed
  // byte is one "?" of its own.
  return convert(toWire_, utf8, {{}, kReplacementWire}, utf8CharLength);
}

std::string CodePage::fromWire(std::string_view bytes) const {
  if (isPlainAscii(bytes)) return std::string(bytes);
  // Skipping one byte at a time keeps the ASCII that follows a broken lead byte.
  return convert(fromWire_, bytes, {kReplacementUtf8, {}}, oneByte);
}

}  // namespace brevand
