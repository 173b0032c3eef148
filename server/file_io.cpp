/*
 * Session setup and teardown: Login stores the home directory, the destructor closes any open
 * transfer file, and Command ages the RNFR path by one command.
 */
#include "file_io.h"

#include <unistd.h>

#include <utility>

namespace brevan {

FileIO::FileIO(const brevand::CodePage& codePage, std::string contact)
    : codePage_(codePage), contact_(std::move(contact)) {}

FileIO::~FileIO() {
  if (FileNo != -1) close(FileNo);
}

void FileIO::Login(std::string& /*User*/, std::string& /*Passwd*/, std::string& Home) {
  HomeDir = Home;
}

void FileIO::Command(std::string& /*FtpCommand*/) {
  PrevRnfrPath = RnfrPath;
  RnfrPath.clear();
}

}  // namespace brevan
