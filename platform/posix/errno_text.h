#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

namespace tamblin::platform {

// The C library's text for an errno value in UTF-8, decoded from the locale's character set;
// thread-safe; empty for 0 and unknown values.
std::string ErrnoText(int err);

// ErrnoText for a status code, cut to kMaxErrorTextBytes; shared by the backends whose
// operating-system codes are errno values.
std::string ErrnoBasedErrorText(uint32_t code);

// The kind of error an errno value is, for the backends whose codes are errno values.
System::ErrorKind ErrnoKind(uint32_t code);

}  // namespace tamblin::platform
