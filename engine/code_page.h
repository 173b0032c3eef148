// Conversion between the UTF-8 text used inside brevan and the multibyte code page on the wire
// (CP932 unless set otherwise). Never throws, never drops a line: bytes that do not decode become
// U+FFFD and characters that do not encode become "?".
#pragma once

#include <string>
#include <string_view>

namespace brevand {

class CodePage {
 public:
  // Throws RuntimeError (kErrInvalidArgument) when iconv does not know the name.
  explicit CodePage(const std::string& name = "CP932");
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  const std::string& name() const { return name_; }
  std::string toWire(std::string_view utf8) const;
  std::string fromWire(std::string_view bytes) const;

 private:
  std::string name_;
  void* toWire_;    // iconv_t UTF-8 -> code page
  void* fromWire_;  // iconv_t code page -> UTF-8
};

}  // namespace brevand
