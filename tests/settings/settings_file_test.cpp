#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tamblin {
namespace {

namespace fs = std::filesystem;

// Caps the size of any file this process writes at 1 MiB, less than one record.
void LimitFileSize() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / kSettingsFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<uint8_t> Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Write(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
  }
  // The names in the folder other than the settings file.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != file_) names.push_back(e.path().filename().string());
    }
    return names;
  }
  static bool IsZero(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      if (b) return false;
    }
    return true;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(SettingsFileTest, MissingFileGivesTheAllZeroRecord) {
  auto s = ProductionSettings::Create();
  std::memset(s.get(), 0x77, sizeof *s);
  EXPECT_TRUE(LoadSettings(*s, file_));
  EXPECT_TRUE(IsZero(s->AsBytes()));
}

// A file that is there but cannot be read is not a new station: the reader is told why,
// so a tool can refuse it instead of showing (or saving) an all-zero record.
TEST_F(SettingsFileTest, UnreadableFileIsReported) {
  auto s = ProductionSettings::Create();
  std::string error;
  fs::create_directory(file_);
  std::memset(s.get(), 0x77, sizeof *s);
  EXPECT_FALSE(LoadSettings(*s, file_, &error));
  EXPECT_NE(error.find(file_.string()), std::string::npos) << error;
  EXPECT_TRUE(IsZero(s->AsBytes()));
  fs::remove(file_);

  // Root reads a file whatever its mode, so this half needs an ordinary user (the command
  // line test covers it as root too).
  if (::geteuid() != 0) {
    Write(file_, RandomBytes(100, 5));
    fs::permissions(file_, fs::perms::none);
    error.clear();
    EXPECT_FALSE(LoadSettings(*s, file_, &error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  }
}

TEST_F(SettingsFileTest, ShortFileFillsOnlyWhatItHas) {
  Write(file_, std::vector<uint8_t>(100, 0xAB));
  auto s = ProductionSettings::Create();
  LoadSettings(*s, file_);
  auto bytes = s->AsBytes();
  EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 100, 0xAB), 100);
  EXPECT_TRUE(IsZero(bytes.subspan(100)));
}

TEST_F(SettingsFileTest, WrittenFileLoadsBackByteForByte) {
  auto image = RandomBytes(ProductionSettings::kSize, 1);  // reserved bytes included
  auto s = ProductionSettings::Create();
  std::memcpy(s->AsBytes().data(), image.data(), image.size());
  ASSERT_TRUE(SaveSettings(*s, file_));
  EXPECT_EQ(Read(file_), image);

  auto loaded = ProductionSettings::Create();
  LoadSettings(*loaded, file_);
  EXPECT_EQ(std::memcmp(loaded.get(), s.get(), sizeof *s), 0);
}

TEST_F(SettingsFileTest, SaveOverLongerFileKeepsItsLengthAndTail) {
  auto old = RandomBytes(ProductionSettings::kSize + 5000, 2);
  Write(file_, old);
  auto s = ProductionSettings::Create();
  s->Options.SetFlashCount(4);
  ASSERT_TRUE(SaveSettings(*s, file_));

  auto now = Read(file_);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_TRUE(std::equal(now.begin() + ProductionSettings::kSize, now.end(),
                         old.begin() + ProductionSettings::kSize));
  EXPECT_EQ(now[5], 4);
  EXPECT_TRUE(IsZero(std::span(now).first(5)));
  EXPECT_TRUE(Others().empty());
}

TEST_F(SettingsFileTest, SaveOverShorterFileWritesTheWholeRecord) {
  Write(file_, std::vector<uint8_t>(10, 0xFF));
  auto s = ProductionSettings::Create();
  ASSERT_TRUE(SaveSettings(*s, file_));
  EXPECT_EQ(fs::file_size(file_), ProductionSettings::kSize);
}

// A process killed in the middle of writing the new file (here by the file-size limit,
// which stops it with SIGXFSZ after 1 MiB) leaves the old settings whole. Its temporary file
// stays behind, and the next save neither trips over it nor removes it.
TEST_F(SettingsFileTest, SaveKilledHalfwayLeavesTheOldFile) {
  auto old = RandomBytes(ProductionSettings::kSize, 3);
  Write(file_, old);
  auto s = ProductionSettings::Create();

  EXPECT_EXIT(
      {
        LimitFileSize();
        SaveSettings(*s, file_);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");

  EXPECT_EQ(Read(file_), old);
  std::vector<std::string> stale = Others();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(stale[0].starts_with(std::string(kSettingsFileName) + ".tmp-")) << stale[0];
  ASSERT_TRUE(SaveSettings(*s, file_));
  EXPECT_EQ(fs::file_size(file_), ProductionSettings::kSize);
  EXPECT_EQ(Others(), stale);
}

// A write that fails (the disk full, here the file-size limit with its signal ignored)
// is reported, leaves the old file whole and removes its temporary file.
TEST_F(SettingsFileTest, FailedSaveIsReportedAndLeavesTheOldFile) {
  auto old = RandomBytes(ProductionSettings::kSize, 4);
  Write(file_, old);
  auto s = ProductionSettings::Create();

  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        LimitFileSize();
        std::string error;
        bool ok = SaveSettings(*s, file_, &error);
        std::_Exit(ok || error.empty() || !Others().empty());
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(Read(file_), old);
}

// Stations that share one settings file through links: a save changes the shared file and
// keeps the link, so the stations go on reading one serial counter.
TEST_F(SettingsFileTest, SaveThroughALinkWritesTheLinkedFile) {
  fs::create_directory(dir_ / "shared");
  fs::path shared = dir_ / "shared" / kSettingsFileName;
  auto old = RandomBytes(ProductionSettings::kSize + 100, 6);
  Write(shared, old);
  fs::create_symlink(fs::path("shared") / kSettingsFileName, file_);

  auto s = ProductionSettings::Create();
  s->Options.SetSerialCounter(41);
  ASSERT_TRUE(SaveSettings(*s, file_));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
  auto now = Read(shared);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_TRUE(std::equal(now.begin() + ProductionSettings::kSize, now.end(),
                         old.begin() + ProductionSettings::kSize));
  auto loaded = ProductionSettings::Create();
  ASSERT_TRUE(LoadSettings(*loaded, file_));
  EXPECT_EQ(loaded->Options.SerialCounter(), 41);
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(shared.string() + ".tmp"));

  // A link to a file not made yet: the save makes it there.
  fs::path later = dir_ / "later.dll";
  fs::create_symlink(dir_ / "shared" / "later.dll", later);
  ASSERT_TRUE(SaveSettings(*s, later));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(later)));
  EXPECT_EQ(fs::file_size(dir_ / "shared" / "later.dll"), ProductionSettings::kSize);

  // Links that lead nowhere are refused, and nothing is written.
  fs::create_symlink("loop_b", dir_ / "loop_a");
  fs::create_symlink("loop_a", dir_ / "loop_b");
  std::string error;
  EXPECT_FALSE(SaveSettings(*s, dir_ / "loop_a", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "loop_a.tmp"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "loop_a")));
}

TEST_F(SettingsFileTest, SaveIntoMissingFolderFails) {
  auto s = ProductionSettings::Create();
  std::string error;
  EXPECT_FALSE(SaveSettings(*s, dir_ / "nope" / kSettingsFileName, &error));
  EXPECT_NE(error.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tamblin
