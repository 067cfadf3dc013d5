#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

// The calls a command takes from a run-time library, loaded at their first use and kept for
// the rest of the process (never freed: what they handed out may outlive any owner). A
// failed load is tried again at the next use.
template <typename Calls>
class LoadedOnce {
 public:
  // `load(calls, error)` opens the library into `calls` and resolves its calls; false with
  // `error` when it cannot.
  template <typename Load>
  const Calls* Get(Load load, std::string* error) {
    std::lock_guard lock(mutex_);
    if (const Calls* calls = loaded_.load()) return calls;
    auto calls = std::make_unique<Calls>();
    if (!load(*calls, error)) return nullptr;
    loaded_.store(calls.release());
    return loaded_.load();
  }
  // What the last successful Get() loaded; null before.
  const Calls* Loaded() const { return loaded_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<const Calls*> loaded_{nullptr};
};

}  // namespace tamblin::platform
