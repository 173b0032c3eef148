// LIST and NLST: the directory enumeration cut into batches of 20 entries, LIST in the style of
// an ls -l listing.
#include <time.h>

#include "file_io.h"

namespace brevan {

namespace {

// Each batch covers up to 20 enumeration positions; skipped names still use up a position, so a
// batch can hold fewer than 20 lines.
constexpr int kBatchEntries = 20;
constexpr const char* kLineEnd = "\r\n";

}  // namespace

// Only records the kind and argument; the enumeration is opened later by LsFirst when the transfer
// starts. Any earlier file or enumeration is dropped first.
std::string FileIO::List(std::string& Arg) {
  dropPendingTransfer();
  TransKind = "LIST";
  TransArg = Arg;
  return "150 Opening data connection for /bin/ls(ascii mode).";
}

std::string FileIO::Nlst(std::string& Arg) {
  dropPendingTransfer();
  TransKind = "NLST";
  TransArg = Arg;
  return "150 Opening data connection for /bin/ls(ascii mode).";
}

std::string FileIO::FirstEntry(std::string& Arg) {
  // Arg is TransArg passed by reference from LsFirst, so the default pattern is stored there too.
  if (Arg.empty()) Arg = "*.*";
  int error = 0;
  FindHandle = DirEnumeration::open(LocalPath(Arg), resolvedHome(), error);
  // A failed open yields an empty name, which ListBatch treats as nothing to list; the error code
  // is not used.
  return FindHandle ? FindHandle->entry().name : std::string();
}

std::string FileIO::NextEntry() {
  if (!FindHandle) return {};
  if (FindHandle->next()) return FindHandle->entry().name;
  // Resetting at the end makes every later call return empty.
  FindHandle.reset();
  return {};
}

std::string FileIO::ListBatch(std::string& Name) {
  std::string text;
  for (int i = 1; i <= kBatchEntries; ++i) {
    if (Name.empty() || !FindHandle) break;
    if (Name != "." && Name != ".." && Name != "pagefile.sys") {
      text += TransKind == "NLST" ? Name : ListLine(FindHandle->entry());
      text += kLineEnd;
    }
    // The 20th entry is not followed by a fetch here: LsNext fetches its successor first, so no
    // entry is listed twice or skipped.
    if (i < kBatchEntries) Name = NextEntry();
  }
  return text;
}

std::string FileIO::LsFirst() {
  // The "total 0" header goes only into the first LIST batch, never into NLST.
  std::string text = TransKind == "LIST" ? std::string("total 0") + kLineEnd : std::string();
  std::string name = FirstEntry(TransArg);
  return text + ListBatch(name);
}

std::string FileIO::LsNext() {
  std::string name = NextEntry();
  return ListBatch(name);
}

void FileIO::LsClose() {
  FindHandle.reset();
  TransKind.clear();
  TransArg.clear();
}

std::string FileIO::ListLine(const DirEntry& Entry) const {
  time_t now = time(nullptr);
  struct tm today {};
  localtime_r(&now, &today);
  time_t written = Entry.lastWrite.tv_sec;
  struct tm stamp {};
  localtime_r(&written, &stamp);

  std::string line = Entry.isDirectory ? "d" : "-";
  line += Entry.readOnly ? "r-xr-xr-x" : "rwxrwxrwx";
  line += " 12 owner    group    ";
  line += RightAlign(std::to_string(Entry.size), 8);
  line += " " + MonthAbbrev(stamp.tm_mon + 1);
  line += " " + RightAlign(std::to_string(stamp.tm_mday), 2);
  line += " ";
  // Entries written in the current local year show hour and minute, older ones a right-aligned
  // year.
  if (stamp.tm_year == today.tm_year) {
    line +=
        ZeroPad(std::to_string(stamp.tm_hour), 2) + ":" + ZeroPad(std::to_string(stamp.tm_min), 2);
  } else {
    line += RightAlign(std::to_string(stamp.tm_year + 1900), 5);
  }
  line += " " + Entry.name;
  return line;
}

std::string FileIO::RightAlign(const std::string& Text, int Width) {
  // A text wider than the field widens it rather than losing digits of a size.
  size_t width = static_cast<size_t>(Width);
  if (Text.size() >= width) return Text;
  return std::string(width - Text.size(), ' ') + Text;
}

// Trims spaces, pads on the left with zeros and keeps the last Width characters: "7" with width 2
// gives "07", "123" gives "23".
std::string FileIO::ZeroPad(const std::string& Text, int Width) {
  size_t first = Text.find_first_not_of(' ');
  size_t last = Text.find_last_not_of(' ');
  std::string trimmed = first == std::string::npos ? "" : Text.substr(first, last - first + 1);
  std::string padded = std::string(static_cast<size_t>(Width), '0') + trimmed;
  return padded.substr(padded.size() - static_cast<size_t>(Width));
}

std::string FileIO::MonthAbbrev(int Month) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12 gives an empty abbreviation.
  if (Month < 1 || Month > 12) return "";
  return kMonths[Month - 1];
}

std::vector<uint8_t> FileIO::toWireBytes(const std::string& text) const {
  std::string wire = codePage_.toWire(text);
  return std::vector<uint8_t>(wire.begin(), wire.end());
}

}  // namespace brevan
