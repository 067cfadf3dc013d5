// The README's way from an empty folder to produced virtual drives, run as it is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/cli_fixture.h"

namespace tamblin::testing {
namespace {

namespace fs = std::filesystem;

// The shell block between the README's station-path markers.
std::string StationPath() {
  std::ifstream in(fs::path(TAMBLIN_SOURCE_DIR) / "README.md");
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  const std::string open = "<!-- station-path -->\n```sh\n";
  const std::string close = "```\n<!-- /station-path -->";
  const auto begin = readme.find(open);
  const auto end = readme.find(close);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return readme.substr(begin + open.size(), end - begin - open.size());
}

using ReadmeTest = CliFixture;

TEST_F(ReadmeTest, TheStationPathRunsAsWritten) {
  std::string block = StationPath();
  ASSERT_FALSE(block.empty()) << "no station-path block in README.md";
  // The user's way to put tamblin on PATH; the test puts the binary it built there.
  std::istringstream lines(block);
  std::ofstream script(dir_ / "path.sh");
  for (std::string line; std::getline(lines, line);) {
    script << (line.starts_with("export PATH=") ? "# PATH set by the test" : line) << "\n";
  }
  script.close();
  const fs::path bin = fs::path(TAMBLIN_CLI_PATH).parent_path();
  const std::string cmd = "cd '" + std::string(TAMBLIN_SOURCE_DIR) + "' && env TMPDIR='" +
                          dir_.string() + "' PATH='" + bin.string() + "':\"$PATH\" bash -e '" +
                          (dir_ / "path.sh").string() + "' >'" + (dir_ / "out.txt").string() +
                          "' 2>&1";
  const int raw = std::system(cmd.c_str());
  const std::string out = Slurp(dir_ / "out.txt");
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << out;
  EXPECT_NE(out.find("the station is ready for production"), std::string::npos) << out;
  EXPECT_NE(
      out.find("4 finished, 0 failed, 0 stopped, 0 refused, 0 did not come back - all finished"),
      std::string::npos)
      << out;
  // Every drive is a product: it booted its own firmware with the station's USB ID.
  const std::regex product(R"(drive0\d .* normal  usb 1e3d:0001 .*)");
  int products = 0;
  std::istringstream printed(out);
  for (std::string line; std::getline(printed, line);) products += std::regex_match(line, product);
  EXPECT_EQ(products, 4) << out;
}

}  // namespace
}  // namespace tamblin::testing
