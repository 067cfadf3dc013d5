#include "common/fd_io.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace tamblin {
namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A signal without SA_RESTART ends a write blocked on a full pipe early: short when some
// bytes went through, with EINTR when none did. Every byte still arrives, once and in order.
TEST(WriteAll, GoesOnAfterInterruptedAndShortWrites) {
  struct sigaction quiet {};
  struct sigaction old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const std::vector<uint8_t> data = Pattern(4 << 20);
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = WriteAll(fds[1], data.data(), data.size());
    ::close(fds[1]);
    done = true;
  });
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::vector<uint8_t> received;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.insert(received.end(), chunk, chunk + n);
  }
  interrupter.join();
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

// A file size limit cuts the first write short and fails the next: the bytes up to the
// limit are written, and errno is that of the failed write.
TEST(WriteAll, FailsWithTheErrorOfTheWriteAfterAShortOne) {
  constexpr rlim_t kLimit = 1000;
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  if (old_limit.rlim_cur != RLIM_INFINITY && old_limit.rlim_cur < kLimit) {
    GTEST_SKIP() << "the file size limit is already below " << kLimit;
  }
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);

  const std::vector<uint8_t> data = Pattern(3 * kLimit);
  const rlimit low{kLimit, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  errno = 0;
  const bool ok = WriteAll(fd, data.data(), data.size());
  const int error = errno;
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, EFBIG);
  std::vector<uint8_t> written(2 * kLimit);
  const ssize_t n = ::pread(fd, written.data(), written.size(), 0);
  std::fclose(file);
  ASSERT_EQ(n, static_cast<ssize_t>(kLimit));
  written.resize(kLimit);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
}

}  // namespace
}  // namespace tamblin
