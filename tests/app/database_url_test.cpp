// Which production database a station uses: the command line, the environment, the
// station's own file, else SQLite in the station folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/production_records.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;

class DatabaseUrlTest : public ::testing::Test {
 protected:
  // The variable is cleared here and again in TearDown: a value inherited from the shell or left
  // by an earlier test would outrank the station file.
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-database-url-XXXXXX";
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    dir_ = ::mkdtemp(tmpl);
    ::unsetenv("TAMBLIN_DATABASE");
  }
  void TearDown() override {
    ::unsetenv("TAMBLIN_DATABASE");
    fs::remove_all(dir_);
  }
  void WriteStationFile(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // DatabaseUrl looks for it. Each call replaces the earlier contents.
    std::ofstream(StationDatabaseFile(dir_)) << text;
  }
  fs::path dir_;
};

TEST_F(DatabaseUrlTest, OptionThenEnvironmentThenStationFileThenSqlite) {
  std::string error;
  // With no source set the result is an empty string, distinct from the nullopt that marks a
  // refusal.
  EXPECT_EQ(DatabaseUrl("", dir_, &error), std::string());
  WriteStationFile("# the line's database\n\n  postgresql:///line?host=/run/pg  \n");
  EXPECT_EQ(DatabaseUrl("", dir_, &error), "postgresql:///line?host=/run/pg");
  ::setenv("TAMBLIN_DATABASE", "sqlite:/tmp/env.db", 1);
  EXPECT_EQ(DatabaseUrl("", dir_, &error), "sqlite:/tmp/env.db");
  EXPECT_EQ(DatabaseUrl("sqlite:/tmp/option.db", dir_, &error), "sqlite:/tmp/option.db");
}

TEST_F(DatabaseUrlTest, AStationFileWithAPasswordIsRefused) {
  for (const std::string url :
       {"postgresql://op:secret@db/line", "postgresql:///line?password=x"}) {
    WriteStationFile(url + "\n");
    std::string error;
    EXPECT_EQ(DatabaseUrl("", dir_, &error), std::nullopt) << url;
    EXPECT_NE(error.find("holds a password"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tamblin
