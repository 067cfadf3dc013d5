#pragma once

#include <cstdint>
#include <string>

namespace tamblin::platform {

// The C library's text for an errno value, thread-safe; empty for 0 and unknown values.
std::string ErrnoText(int err);

// ErrnoText for a status code, cut to kMaxErrorTextBytes; shared by the backends whose
// operating-system codes are errno values.
std::string ErrnoBasedErrorText(uint32_t code);

}  // namespace tamblin::platform
