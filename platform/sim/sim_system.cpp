/*
 * Words simulated error codes through the host's C library.
 */
#include "platform/sim/sim_system.h"

#include "platform/linux/errno_text.h"

namespace tamblin::platform {

// Codes above INT_MAX give an empty text, as 0 does.
std::string SimSystem::ErrorText(uint32_t code) const { return ErrnoBasedErrorText(code); }

}  // namespace tamblin::platform
