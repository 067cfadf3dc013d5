#pragma once

// Runs the tamblin command as a user does, in a fresh folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tamblin::testing {

class CliFixture : public ::testing::Test {
 protected:
  struct Result {
    int Status;
    std::string Out;
    std::string Err;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/tamblin-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs `tamblin ARGS` in the folder with a clean locale, plus the variables in `env`, under
  // `wrapper` (a command that runs the rest) when given.
  Result Run(const std::string& args, const std::string& env = "",
             const std::string& wrapper = "") {
    std::string cmd = "cd '" + dir_.string() + "' && env -u LC_ALL -u LC_MESSAGES -u LANG " +
                      "-u TAMBLIN_LCID " + env + " " + wrapper + " '" + TAMBLIN_CLI_PATH + "' " +
                      args + " >out.txt 2>err.txt";
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir_ / "out.txt"),
            Slurp(dir_ / "err.txt")};
  }

  // Runs as a user without privileges even when the tests run as root, who reads and
  // writes files whatever their modes. The folder is opened to that user.
  Result RunUnprivileged(const std::string& args) {
    namespace fs = std::filesystem;
    fs::permissions(dir_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    return Run(args, "",
               ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "");
  }

  std::filesystem::path dir_;
};

}  // namespace tamblin::testing
