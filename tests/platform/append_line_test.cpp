/*
 * Checks that appending a line leaves a file of whole lines, whatever a crash or other threads do.
 * Each test works in a fresh temporary folder, removed afterwards, and compares the file's content
 * or the reported error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace tamblin::platform {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AppendLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "production.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, file_;
};

TEST_F(AppendLineTest, TornLineIsCutBeforeTheNextOne) {
  std::string error;
  ASSERT_TRUE(AppendLine(file_, "{\"slot\":0}", &error)) << error;
  // The temporary stream closes at the end of the statement, so the torn text is in the file
  // before the next append.
  std::ofstream(file_, std::ios::app) << "{\"slot\":1,\"tex";  // a power loss mid-line
  ASSERT_TRUE(AppendLine(file_, "{\"slot\":2}", &error)) << error;
  EXPECT_EQ(Slurp(file_), "{\"slot\":0}\n{\"slot\":2}\n");

  // Without any newline the cut goes back to the start of the file, leaving only the new line.
  std::ofstream(file_, std::ios::trunc) << "no newline at all";
  ASSERT_TRUE(AppendLine(file_, "x", &error));
  EXPECT_EQ(Slurp(file_), "x\n");
}

TEST_F(AppendLineTest, LinesFromManyThreadsNeverInterleave) {
  const std::string line(3000, 'a');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Callers may pass nullptr when they want no error text.
      for (int i = 0; i < 25; ++i) AppendLine(file_, line, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(file_);
  std::string got;
  int lines = 0;
  while (std::getline(in, got)) {
    EXPECT_EQ(got, line);
    ++lines;
  }
  // 8 threads with 25 lines each: none lost, none doubled.
  EXPECT_EQ(lines, 200);
}

TEST_F(AppendLineTest, MissingFolderIsAnError) {
  std::string error;
  EXPECT_FALSE(AppendLine(dir_ / "nope" / "log", "x", &error));
  EXPECT_NE(error.find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tamblin::platform
