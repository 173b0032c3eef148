/*
 * Maps errno values to fixed English phrases for the "550 name:description" replies, whatever the
 * process locale. EACCES and EPERM share one phrase, as do EMFILE and ENFILE, and EILSEQ reuses
 * the invalid-name text.
 */
#include "file_errors.h"

#include <cerrno>

namespace brevan {

std::string errorText(int errnum) {
  // Our own table rather than strerror: the window may set a locale, and replies stay English.
  switch (errnum) {
    case ENOENT:
      return "No such file or directory";
    case EACCES:
    case EPERM:
      return "Permission denied";
    case EEXIST:
      return "File exists";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case ENOTEMPTY:
      return "Directory not empty";
    case EBUSY:
      return "Device or resource busy";
    case ENOSPC:
      return "No space left on device";
    case EDQUOT:
      return "Disk quota exceeded";
    case EFBIG:
      return "File too large";
    case EROFS:
      return "Read-only file system";
    case ENAMETOOLONG:
      return "File name too long";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EXDEV:
      return "Invalid cross-device link";
    case EIO:
      return "Input/output error";
    case EINVAL:
      return "Invalid argument";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    case ENXIO:
      return "No such device or address";
    case ETXTBSY:
      return "Text file busy";
    case EILSEQ:
      return kInvalidNameText;
    default:
      // Any unlisted value falls back to its number, so 5000 gives "System error 5000".
      return "System error " + std::to_string(errnum);
  }
}

}  // namespace brevan
