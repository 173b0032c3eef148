// Short English descriptions of file-system failures, for the "550 name:description" replies.
#pragma once

#include <string>

namespace brevan {

// The text for an errno value; fixed English wording whatever the process locale.
std::string errorText(int errnum);

// The description given for a name that may not be created: a wildcard, a NUL character.
inline constexpr const char* kInvalidNameText = "Invalid file name";

}  // namespace brevan
