#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety): what a lock guards is stated where the
// data is declared, and the compiler checks every access. Other compilers see plain code.
#if defined(__clang__)
#define TAMBLIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAMBLIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAMBLIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAMBLIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAMBLIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAMBLIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAMBLIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TAMBLIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAMBLIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAMBLIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAMBLIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TAMBLIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAMBLIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tamblin {

// std::mutex as the analysis sees it.
class CAPABILITY("mutex") Mutex {
 public:
  // The names std::unique_lock and the condition variables call.
  void lock() ACQUIRE() { mutex_.lock(); }      // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { mutex_.unlock(); }  // NOLINT(readability-identifier-naming)
  // For condition variables, which wait on the mutex itself.
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tamblin
