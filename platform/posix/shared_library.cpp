#include "platform/shared_library.h"

#include <dlfcn.h>

namespace tamblin::platform {

namespace {

std::string LoaderError() {
  const char* why = ::dlerror();
  return why ? why : "no reason given";
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string& name, std::string* error) {
  // Now, not lazily: a missing symbol shows here rather than as a crash in the middle of a
  // call. Local: nothing else in the process binds to it by accident.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = "cannot load " + name + ": " + LoaderError();
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, name));
}

void* SharedLibrary::Symbol(const char* symbol, std::string* error) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (!address && error) *error = name_ + " has no " + symbol + ": " + LoaderError();
  return address;
}

}  // namespace tamblin::platform
