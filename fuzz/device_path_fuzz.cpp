// Device interface paths as any backend may hand them over: the instance key and the unit
// are found or refused, never read past the text.
#include <string>

#include "devices/device_arrival.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (auto key = tamblin::InstanceKey(path)) {
    if (key->size() > path.size()) __builtin_trap();
  }
  tamblin::UnitOfPath(path);
  return 0;
}
