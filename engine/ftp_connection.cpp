/*
 * Holds each session record in a map under the index's decimal text; Add, Find and Remove all
 * build that key with sessionKey, so one index always reaches one record.
 */
#include "ftp_connection.h"

#include <charconv>

namespace brevand {

std::string sessionKey(int32_t index) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, index);
  return std::string(buf, end);
}

FtpConnection& SessionTable::Add(int32_t index) {
  auto& slot = records_[sessionKey(index)];
  slot = std::make_unique<FtpConnection>();
  return *slot;
}

FtpConnection* SessionTable::Find(int32_t index) {
  auto it = records_.find(sessionKey(index));
  return it == records_.end() ? nullptr : it->second.get();
}

void SessionTable::Remove(int32_t index) {
  records_.erase(sessionKey(index));
}

}  // namespace brevand
