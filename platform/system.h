#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamblin::platform {

// Host-system facts the core asks for. Every backend implements this; tests use the sim
// backend so they can set each value.
class System {
 public:
  virtual ~System() = default;

  // Text of an operating-system error code as the system words it, in UTF-8 (decoded
  // from the locale's own character set), cut to 128 bytes at a character's end. 0 and
  // codes the system has no text for give an empty text. Never blocks, never fails.
  virtual std::string ErrorText(uint32_t code) const = 0;

  // The common errors a station meets, which it words itself in its own languages.
  enum class ErrorKind : uint8_t { Other, NoDevice, Io, TimedOut, NoSpace, Permission, Busy };
  virtual ErrorKind KindOfError(uint32_t code) const = 0;

  // The user's default locale as a Windows-style locale id (2052 simplified Chinese,
  // 1028 traditional Chinese, 3076 Hong Kong, 1033 English ...).
  virtual uint32_t UserDefaultLcid() const = 0;

  struct Version {
    uint32_t Major = 0;
    uint32_t Minor = 0;
  };
  virtual Version OsVersion() const = 0;

  struct LocalTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
  };
  virtual LocalTime Now() const = 0;

  // Folder for temporary files (the file-system images of the zone writer).
  virtual std::filesystem::path TempFolder() const = 0;

  // A scheduling hint for the calling thread. The station never depends on it: a backend
  // that cannot honour it ignores it, and nothing fails over it.
  enum class ThreadPriority : uint8_t { Lowest, Normal, Higher, Highest };
  virtual void SetCurrentThreadPriority(ThreadPriority priority) = 0;
};

using ThreadPriority = System::ThreadPriority;

// Maximum length of a system error text, in bytes.
inline constexpr std::size_t kMaxErrorTextBytes = 128;

// Locale id for a POSIX locale name such as "zh_CN.UTF-8": zh_CN and zh_SG give 2052,
// zh_TW 1028, zh_HK 3076, anything else (also an empty name) 1033.
uint32_t LcidFromLocaleName(std::string_view name);

}  // namespace tamblin::platform
