// Test access to FileIO's private path model, listing helpers and transfer state.
#pragma once

#include <string>
#include <vector>

#include "file_io.h"

namespace brevan {

// Every member forwards to a private FileIO member, so FileIO must grant this struct access; tests
// use it to read, and in two cases write, session state with no public getter.
struct FileIOPeer {
  static std::string LocalPath(const FileIO& io, const std::string& arg) {
    return io.LocalPath(arg);
  }
  static std::string ReplaceText(const std::string& text, const std::string& find,
                                 const std::string& repl, int count) {
    return FileIO::ReplaceText(text, find, repl, count);
  }
  static std::string RightAlign(const std::string& text, int width) {
    return FileIO::RightAlign(text, width);
  }
  static std::string ZeroPad(const std::string& text, int width) {
    return FileIO::ZeroPad(text, width);
  }
  // Turns ReadChunk's output parameter into a return value; reply gets whatever ReadChunk writes
  // to it.
  static std::vector<uint8_t> ReadChunk(FileIO& io, std::string& reply) {
    std::vector<uint8_t> chunk;
    io.ReadChunk(reply, chunk);
    return chunk;
  }
  // These return references, so a test can set the current directory or FileNo directly without
  // going through commands.
  static std::string& CurPath(FileIO& io) { return io.CurPath; }
  static int& FileNo(FileIO& io) { return io.FileNo; }
  // An enumeration counts as open exactly while FindHandle is non-null.
  static bool EnumerationOpen(const FileIO& io) { return io.FindHandle != nullptr; }
  static const std::string& TransKind(const FileIO& io) { return io.TransKind; }
  static const std::string& TransArg(const FileIO& io) { return io.TransArg; }
  static const std::string& TransType(const FileIO& io) { return io.TransType; }
  static const std::string& RnfrPath(const FileIO& io) { return io.RnfrPath; }
  static const std::string& PrevRnfrPath(const FileIO& io) { return io.PrevRnfrPath; }
};

}  // namespace brevan
