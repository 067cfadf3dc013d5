#pragma once

// Runs the tamblin command as a user does, in a fresh folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

  // The shell command for `tamblin ARGS`, under `wrapper` (a command that runs the rest)
  // when given.
  std::string Command(const std::string& args, const std::string& env,
                      const std::string& wrapper = "") const {
    return "cd '" + dir_.string() + "' && env -u LC_ALL -u LC_MESSAGES -u LANG " +
           "-u TAMBLIN_LCID " + env + " " + wrapper + " '" + TAMBLIN_CLI_PATH + "' " + args;
  }

  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs `tamblin ARGS` in the folder with a clean locale, plus the variables in `env`, under
  // `wrapper` when given.
  Result Run(const std::string& args, const std::string& env = "",
             const std::string& wrapper = "") {
    std::string cmd = Command(args, env, wrapper) + " >out.txt 2>err.txt";
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir_ / "out.txt"),
            Slurp(dir_ / "err.txt")};
  }

  // Runs `tamblin ARGS` with its standard output and error going through pipes, so that a
  // command writing to /dev/stdout writes into a pipe. With a `file_size_limit` every file it
  // writes is capped at that many bytes, with SIGXFSZ ignored: a write beyond the cap fails
  // with EFBIG, as on a full disk, on any machine. The cap does not cover the pipes.
  Result RunPiped(const std::string& args, rlim_t file_size_limit = RLIM_INFINITY) {
    std::string cmd = Command(args, "");
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "", "no pipe"};
    if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "", "no pipe"};
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec; the cap and the ignored signal
      // both survive the exec.
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (file_size_limit != RLIM_INFINITY) {
        rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
      }
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string texts[2];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i].append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (const pollfd& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int raw = -1;
    if (pid > 0) ::waitpid(pid, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, texts[0], texts[1]};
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
