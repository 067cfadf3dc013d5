// The output-file writer: what each kind of target gets, and that nothing it did not make is
// ever removed or changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "tests/support/files.h"
#include "tests/support/output_targets.h"

namespace tamblin::platform {
namespace {

namespace fs = std::filesystem;
using ::tamblin::testing::MakeMemoryDevice;
using ::tamblin::testing::ReadText;
using ::tamblin::testing::Snapshot;
using ::tamblin::testing::TempDir;

constexpr std::string_view kNew = "new content";

void WriteText(const fs::path& path, std::string_view text) {
  ::tamblin::testing::WriteAll(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct TargetCase {
  const char* Name;
  const char* Target;  // in the test's folder
  // Makes what is there before the write; false when it cannot be made here (a device node
  // without root).
  std::function<bool(const fs::path& dir)> Make;
  bool Streams;          // OutputOptions::StreamsInPlace
  const char* Replaced;  // the file that gets the content, or nullptr: refused
  const char* Reason;    // part of the error when refused
};

const TargetCase kTargetCases[] = {
    {"NewName", "out", [](const fs::path&) { return true; }, false, "out", nullptr},
    {"ExistingFile", "out",
     [](const fs::path& d) {
       WriteText(d / "out", "old");
       fs::permissions(d / "out", fs::perms(0640));
       return true;
     },
     false, "out", nullptr},
    {"LinkToAFile", "out",
     [](const fs::path& d) {
       fs::create_directory(d / "real");
       WriteText(d / "real" / "data", "old");
       fs::create_symlink("real/data", d / "out");
       return true;
     },
     false, "real/data", nullptr},
    {"LinksToANewName", "out",
     [](const fs::path& d) {
       fs::create_directory(d / "real");
       fs::create_symlink("middle", d / "out");
       fs::create_symlink(d / "real" / "new", d / "middle");
       return true;
     },
     false, "real/new", nullptr},
    {"LinkLoop", "out",
     [](const fs::path& d) {
       fs::create_symlink("other", d / "out");
       fs::create_symlink("out", d / "other");
       return true;
     },
     true, nullptr, "symbolic links"},
    {"Folder", "out",
     [](const fs::path& d) {
       fs::create_directory(d / "out");
       WriteText(d / "out" / "inside", "kept");
       return true;
     },
     true, nullptr, "it is a folder"},
    {"MissingFolder", "missing/out", [](const fs::path&) { return true; }, false, nullptr,
     "No such file"},
    {"FifoWithoutStreams", "out",
     [](const fs::path& d) { return ::mkfifo((d / "out").c_str(), 0600) == 0; }, false, nullptr,
     "it is a FIFO"},
    {"DeviceWithoutStreams", "out",
     [](const fs::path& d) { return MakeMemoryDevice(d / "out", testing::kNullMinor); }, false,
     nullptr, "it is a character device"},
    {"BlockDevice", "out",
     [](const fs::path& d) {
       return ::mknod((d / "out").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
     },
     true, nullptr, "it is a block device"},
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.Name; }

class OutputTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OutputTargetTest, GetsTheWholeFileOrAnErrorAndLosesNothing) {
  const TargetCase& c = GetParam();
  TempDir dir;
  const fs::path& d = dir.Path();
  // The name the writer used to take for its temporary file: a bystander now.
  WriteText(d / "out.tmp", "not ours");
  if (!c.Make(d)) GTEST_SKIP() << testing::kNoDeviceNodes;
  fs::path target = d / c.Target;
  auto before = Snapshot(d);

  OutputOptions options{.StreamsInPlace = c.Streams};
  std::string checked;
  bool check = CheckOutputTarget(target, options, &checked);
  AtomicFileWriter writer(target, options);
  bool wrote = writer.Write(AsBytes(kNew));
  bool committed = writer.Commit();
  auto after = Snapshot(d);

  if (c.Replaced != nullptr) {
    EXPECT_TRUE(check) << checked;
    EXPECT_TRUE(committed) << writer.Error();
    ASSERT_TRUE(after.count(c.Replaced));
    EXPECT_TRUE(after[c.Replaced].starts_with("file ") && after[c.Replaced].ends_with(kNew))
        << after[c.Replaced];
    if (before.count(c.Replaced)) {
      // Same permissions as the file it replaced.
      std::string old = before[c.Replaced];
      EXPECT_EQ(after[c.Replaced], old.substr(0, old.rfind(' ') + 1) + std::string(kNew));
    }
    before.erase(c.Replaced);
    after.erase(c.Replaced);
  } else {
    EXPECT_FALSE(check);
    EXPECT_NE(checked.find(c.Reason), std::string::npos) << checked;
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(committed);
    EXPECT_NE(writer.Error().find("cannot write " + target.string() + ": "), std::string::npos)
        << writer.Error();
    EXPECT_NE(writer.Error().find(c.Reason), std::string::npos) << writer.Error();
  }
  // Nothing else changed, nothing of the writer's left behind.
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTargetTest, ::testing::ValuesIn(kTargetCases),
                         [](const auto& p) { return std::string(p.param.Name); });

// A file the user may not write is not replaced behind its back, though the folder would
// allow the rename. Root may write it, so as root the write runs as nobody.
TEST(OutputFileTest, ReadOnlyFileIsKept) {
  TempDir dir;
  fs::path out = dir.Path() / "out";
  WriteText(out, "old");
  fs::permissions(out, fs::perms(0444));
  fs::permissions(dir.Path(), fs::perms(0777));
  auto before = Snapshot(dir.Path());
  EXPECT_EXIT(
      {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                 ::setresuid(kNobody, kNobody, kNobody) != 0)) {
          std::_Exit(2);
        }
        AtomicFileWriter writer(out);
        writer.Write(AsBytes(kNew));
        bool refused =
            !writer.Commit() && writer.Error().find("Permission denied") != std::string::npos;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// A pipe and a device are written through when the command allows it, and stay.
TEST(OutputStreamTest, WrittenInPlaceAndKept) {
  TempDir dir;
  fs::path fifo = dir.Path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    AtomicFileWriter writer(fifo, {.StreamsInPlace = true});
    EXPECT_TRUE(writer.Write(AsBytes(kNew)));
    EXPECT_TRUE(writer.Commit()) << writer.Error();
  }
  char got[64] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), static_cast<ssize_t>(kNew.size()));
  EXPECT_EQ(std::string_view(got), kNew);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));

  fs::path null = dir.Path() / "null", full = dir.Path() / "full";
  if (!MakeMemoryDevice(null, testing::kNullMinor) ||
      !MakeMemoryDevice(full, testing::kFullMinor)) {
    GTEST_SKIP() << testing::kNoDeviceNodes;
  }
  auto before = Snapshot(dir.Path());
  {
    AtomicFileWriter writer(null, {.StreamsInPlace = true});
    EXPECT_TRUE(writer.Write(AsBytes(kNew)));
    EXPECT_TRUE(writer.Commit()) << writer.Error();
  }
  {
    // The write fails: reported, and the node is not removed as a partial file would be.
    AtomicFileWriter writer(full, {.StreamsInPlace = true});
    EXPECT_FALSE(writer.Write(AsBytes(kNew)));
    EXPECT_FALSE(writer.Commit());
    EXPECT_NE(writer.Error().find("No space left"), std::string::npos) << writer.Error();
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

// Zeros cost a file no writes where its file system makes holes, yet read back as zeros, a
// run of them at the end included; a stream gets every byte.
TEST(OutputZerosTest, FileGetsHolesStreamGetsBytes) {
  TempDir dir;
  fs::path out = dir.Path() / "out";
  constexpr std::uint64_t kRun = 4 << 20;
  {
    AtomicFileWriter writer(out);
    EXPECT_TRUE(writer.Write(AsBytes("ab")));
    EXPECT_TRUE(writer.WriteZeros(kRun));
    EXPECT_TRUE(writer.Write(AsBytes("cd")));
    EXPECT_TRUE(writer.WriteZeros(kRun));
    ASSERT_TRUE(writer.Commit()) << writer.Error();
  }
  std::string expected = "ab" + std::string(kRun, '\0') + "cd" + std::string(kRun, '\0');
  EXPECT_EQ(ReadText(out), expected);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kRun)
      << "the zeros were written, not left as holes";

  fs::path fifo = dir.Path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    AtomicFileWriter writer(fifo, {.StreamsInPlace = true});
    EXPECT_TRUE(writer.WriteZeros(3000));
    EXPECT_TRUE(writer.Write(AsBytes("x")));
    EXPECT_TRUE(writer.Commit()) << writer.Error();
  }
  std::string got(8192, 'y');
  ASSERT_EQ(::read(reader, got.data(), got.size()), 3001);
  got.resize(3001);
  EXPECT_EQ(got, std::string(3000, '\0') + "x");
  ::close(reader);
}

// Something put in the file's place while it was written is not renamed over.
TEST(OutputStreamTest, NodeThatAppearsBeforeTheCommitIsKept) {
  TempDir dir;
  fs::path out = dir.Path() / "out";
  AtomicFileWriter writer(out);
  ASSERT_TRUE(writer.Write(AsBytes(kNew)));
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  EXPECT_FALSE(writer.Commit());
  EXPECT_NE(writer.Error().find("it is a FIFO"), std::string::npos) << writer.Error();
  EXPECT_EQ(Snapshot(dir.Path()), (std::map<std::string, std::string>{{"out", "FIFO"}}));
}

}  // namespace
}  // namespace tamblin::platform
