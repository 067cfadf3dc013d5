#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/linux/linux_system.h"
#include "backends/sim/sim_system.h"

namespace tamblin::platform {
namespace {

TEST(Locale, LcidFromLocaleName) {
  struct Case {
    const char* Name;
    uint32_t Lcid;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", 2052}, {"zh_SG", 2052},       {"zh_TW.Big5", 1028},
      {"zh_TW@euro", 1028},  {"zh_HK.UTF-8", 3076}, {"en_US.UTF-8", 1033},
      {"C", 1033},           {"POSIX", 1033},       {"", 1033},
      {"zh", 1033},          {"zh_CNX", 1033},
  };
  for (const Case& c : cases) EXPECT_EQ(LcidFromLocaleName(c.Name), c.Lcid) << c.Name;
}

// The running kernel's release gives the version the station's rules read (the storage
// cleanup runs on a minor version of 0).
TEST(KernelVersion, FromRelease) {
  struct Case {
    const char* Release;
    uint32_t Major, Minor;
  };
  const Case cases[] = {
      {"6.1.0-28-amd64", 6, 1},
      {"6.0.12", 6, 0},
      {"5.10.0-rc1", 5, 10},
      {"6.12", 6, 12},
      {"7", 7, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"4.0-custom", 4, 0},
  };
  for (const Case& c : cases) {
    System::Version v = KernelVersion(c.Release);
    EXPECT_EQ(v.Major, c.Major) << c.Release;
    EXPECT_EQ(v.Minor, c.Minor) << c.Release;
  }
  System::Version running = LinuxSystem().OsVersion();
  EXPECT_GT(running.Major, 0u);
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  static constexpr const char* kVars[] = {"TAMBLIN_LCID", "LC_ALL", "LC_MESSAGES", "LANG"};
};

TEST_F(EnvTest, LinuxLocaleComesFromTheEnvironmentInPosixOrder) {
  LinuxSystem system;
  EXPECT_EQ(system.UserDefaultLcid(), 1033u);
  ::setenv("LANG", "zh_TW.UTF-8", 1);
  EXPECT_EQ(system.UserDefaultLcid(), 1028u);
  ::setenv("LC_MESSAGES", "zh_CN.UTF-8", 1);
  EXPECT_EQ(system.UserDefaultLcid(), 2052u);
  ::setenv("LC_ALL", "zh_HK.UTF-8", 1);
  EXPECT_EQ(system.UserDefaultLcid(), 3076u);
  ::setenv("LC_ALL", "", 1);  // empty does not count
  EXPECT_EQ(system.UserDefaultLcid(), 2052u);
  ::setenv("TAMBLIN_LCID", "1028", 1);
  EXPECT_EQ(system.UserDefaultLcid(), 1028u);
  ::setenv("TAMBLIN_LCID", "12ab", 1);  // not a number: ignored
  EXPECT_EQ(system.UserDefaultLcid(), 2052u);
}

// Zone images go to the temporary folder under fixed names; two stations on one host
// must not share it.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    char tmpl[] = "/tmp/tamblin-tmpdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(root_);
  }
  std::optional<std::string> saved_;
  std::filesystem::path root_;
};

TEST_F(TempFolderTest, EachHostHasAPrivateFolderOfItsOwnRemovedWithIt) {
  namespace fs = std::filesystem;
  fs::path first, second;
  {
    LinuxSystem a, b;
    first = a.TempFolder();
    second = b.TempFolder();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(a.TempFolder(), first);  // stable for the object's life
    EXPECT_EQ(first.parent_path(), root_);
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(first / "FS0000.fat") << "image";
    fs::create_directory(first / "nested");
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));

  LinuxSystem host;
  SimSystem sim(host);  // without a folder set, its host's own
  fs::path sim_folder = sim.TempFolder();
  EXPECT_EQ(sim_folder.parent_path(), root_);
  EXPECT_EQ(sim.TempFolder(), sim_folder);
}

TEST_F(TempFolderTest, NoFolderWhenItCannotBeMade) {
  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  LinuxSystem host;
  EXPECT_TRUE(host.TempFolder().empty());
}

TEST(ErrorText, SystemTextsForErrnoCodes) {
  LinuxSystem host;
  SimSystem sim(host);
  for (const System* s : {static_cast<const System*>(&host), static_cast<const System*>(&sim)}) {
    EXPECT_EQ(s->ErrorText(0), "");
    EXPECT_EQ(s->ErrorText(5), std::strerror(5));
    EXPECT_EQ(s->ErrorText(0x7FFF), "");  // no text for it
    EXPECT_LE(s->ErrorText(2).size(), kMaxErrorTextBytes);
    using Kind = System::ErrorKind;
    const std::pair<uint32_t, Kind> kinds[] = {
        {ENODEV, Kind::NoDevice},    {ENXIO, Kind::NoDevice}, {EIO, Kind::Io},
        {ETIMEDOUT, Kind::TimedOut}, {ENOSPC, Kind::NoSpace}, {EACCES, Kind::Permission},
        {EPERM, Kind::Permission},   {EBUSY, Kind::Busy},     {ENOENT, Kind::Other},
        {0x7FFF, Kind::Other}};
    for (auto [code, kind] : kinds) EXPECT_EQ(s->KindOfError(code), kind) << code;
  }
}

int ThreadNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// The nice values a thread goes through for Lowest, Highest, Normal; the thread's own
// value before them first.
std::vector<int> HintedNices(LinuxSystem& host) {
  std::vector<int> seen;
  std::thread([&] {
    seen.push_back(ThreadNice());
    for (ThreadPriority p : {ThreadPriority::Lowest, ThreadPriority::Highest,
                             ThreadPriority::Lowest, ThreadPriority::Normal}) {
      host.SetCurrentThreadPriority(p);
      seen.push_back(ThreadNice());
    }
  }).join();
  return seen;
}

// Where the system lets a thread go back up, the hints are the thread's nice values;
// where it does not, none is applied, so no thread is left at the lowest for good.
TEST(PriorityHints, FollowTheHintsOrLeaveTheThreadAlone) {
  LinuxSystem host;
  const std::vector<int> seen = HintedNices(host);
  if (host.PriorityHintsApplied()) {
    EXPECT_EQ(seen, (std::vector<int>{seen[0], 10, -10, 10, 0}));
  } else {
    EXPECT_EQ(seen, std::vector<int>(5, seen[0]));
  }
  if (::geteuid() != 0) return;
  // The same without the privilege: a child gives up root first.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    LinuxSystem unprivileged;
    const std::vector<int> nices = HintedNices(unprivileged);
    const bool left_alone =
        !unprivileged.PriorityHintsApplied() && nices == std::vector<int>(5, nices[0]);
    ::_exit(left_alone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tamblin::platform
