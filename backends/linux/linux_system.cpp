/*
 * Answers questions about the host from the C library, the environment and the running kernel, and
 * turns priority hints into nice values for the calling thread. Two results are kept in mutable
 * members, since const methods fill them on first use: the temporary folder, under its mutex, and
 * the outcome of the priority probe, under a once flag.
 */
#include "backends/linux/linux_system.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/system.h"

#include "platform/posix/errno_text.h"

namespace tamblin::platform {

namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string LinuxSystem::ErrorText(uint32_t code) const { return ErrnoBasedErrorText(code); }

System::ErrorKind LinuxSystem::KindOfError(uint32_t code) const { return ErrnoKind(code); }

uint32_t LinuxSystem::UserDefaultLcid() const {
  std::string_view forced = Env("TAMBLIN_LCID");
  if (!forced.empty()) {
    uint32_t lcid = 0;
    auto [end, ec] = std::from_chars(forced.data(), forced.data() + forced.size(), lcid);
    // The whole text has to be a decimal number that fits: "1031" is taken, while "0x407" stops at
    // the x and falls through to the locale variables.
    if (ec == std::errc() && end == forced.data() + forced.size()) return lcid;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = Env(name);
    if (!value.empty()) return LcidFromLocaleName(value);
  }
  return LcidFromLocaleName({});
}

System::Version LinuxSystem::OsVersion() const {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return KernelVersion(names.release);
}

System::Version KernelVersion(std::string_view release) {
  System::Version v;
  // Each call eats one number and the dot after it, so "6.1.0-28-amd64" gives 6, then 1 from
  // "1.0-28-amd64". Where no number can be read, from_chars leaves the field at its 0.
  auto parse = [&release](uint32_t& out) {
    auto [end, ec] = std::from_chars(release.data(), release.data() + release.size(), out);
    release.remove_prefix(static_cast<std::size_t>(end - release.data()));
    if (!release.empty() && release.front() == '.') release.remove_prefix(1);
  };
  parse(v.Major);
  parse(v.Minor);
  return v;
}

System::LocalTime LinuxSystem::Now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  ::localtime_r(&ts.tv_sec, &parts);
  // tm counts years from 1900 and months from 0; the nanoseconds are cut down to whole
  // milliseconds.
  return {parts.tm_year + 1900,
          parts.tm_mon + 1,
          parts.tm_mday,
          parts.tm_hour,
          parts.tm_min,
          parts.tm_sec,
          static_cast<int>(ts.tv_nsec / 1'000'000)};
}

LinuxSystem::~LinuxSystem() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!temp_.empty()) std::filesystem::remove_all(temp_, ignored);
}

std::filesystem::path LinuxSystem::TempFolder() const {
  std::lock_guard lock(temp_mutex_);
  if (temp_.empty()) {
    std::string_view dir = Env("TMPDIR");
    std::string pattern =
        (dir.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(dir)) /
        "tamblin-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so the pattern must be a writable
    // string. On failure temp_ stays empty and the next call tries again.
    if (::mkdtemp(pattern.data())) temp_ = pattern;  // mode 0700
  }
  return temp_;
}

void LinuxSystem::ProbePriorityHints() const {
  std::call_once(probe_once_, [this] {
    // One step below the thread's own nice and back: refused without the privilege.
    errno = 0;
    // -1 is also a valid nice value, so only errno, cleared just before, tells a failure apart.
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return;
    if (now <= -20) {
      hints_applied_ = true;
      return;
    }
    // Linux keeps nice values per thread, so the thread id confines the trial to the calling
    // thread.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    hints_applied_ = ::setpriority(PRIO_PROCESS, tid, now - 1) == 0;
    if (hints_applied_) ::setpriority(PRIO_PROCESS, tid, now);
  });
}

bool LinuxSystem::PriorityHintsApplied() const {
  ProbePriorityHints();
  return hints_applied_;
}

void LinuxSystem::SetCurrentThreadPriority(ThreadPriority priority) {
  if (!PriorityHintsApplied()) return;
  int nice = 0;
  switch (priority) {
    case ThreadPriority::Lowest:
      nice = 10;
      break;
    case ThreadPriority::Normal:
      nice = 0;
      break;
    case ThreadPriority::Higher:
      nice = -5;
      break;
    case ThreadPriority::Highest:
      nice = -10;
      break;
  }
  // What this thread last set; a thread starts with no value of ours.
  thread_local pid_t tid = 0;
  // No nice value equals this minimum, so a thread's first hint reaches the kernel even when it is
  // Normal (0), as the thread may have inherited another value.
  thread_local int applied = std::numeric_limits<int>::min();
  if (nice == applied) return;
  if (tid == 0) tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // Recorded only on success, so a refused value is tried again at the next hint.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) applied = nice;
}

}  // namespace tamblin::platform
