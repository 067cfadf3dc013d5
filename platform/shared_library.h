#pragma once

#include <memory>
#include <string>

namespace tamblin::platform {

// A library loaded at run time, for what only a few commands need: a command that never
// uses it does not pay for loading it and everything it depends on. The library stays
// loaded for the rest of the process (what it handed out may still be in use).
class SharedLibrary {
 public:
  // Loads `name` (a soname such as "libpq.so.5", looked up as the dynamic linker looks up
  // libraries). Null when it cannot be loaded, with `error` naming the library and giving
  // the loader's reason.
  static std::unique_ptr<SharedLibrary> Open(const std::string& name, std::string* error);

  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() = default;

  // The address of `symbol`; null when the library has none, with `error` naming both.
  void* Symbol(const char* symbol, std::string* error) const;

  // Sets `*function` to `symbol`; false as Symbol().
  template <typename Function>
  bool Resolve(const char* symbol, Function** function, std::string* error) const {
    void* address = Symbol(symbol, error);
    // A function's address comes back as void*; POSIX makes the conversion well defined.
    *function = reinterpret_cast<Function*>(address);
    return address != nullptr;
  }

  const std::string& Name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

}  // namespace tamblin::platform
