#pragma once

// Outside tools and QEMU, run from tests. A missing tool fails the check, never skips it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace tamblin::testing {

// Starts argv[0] from PATH with stdout and stderr appended to `log`, in the environment
// `envp` (default: ours), its standard input read from `input`. Returns the pid or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   char** envp = environ, const char* input = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a tool to its end; its exit status, or -1 when it could not be started.
inline int RunTool(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   char** envp = environ) {
  pid_t pid = Spawn(argv, log, envp);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Our environment less the variables that start with any of `drop` ("LC_", "LANG="), plus
// `add`. The strings live in *storage; the pointers, ending in a null, point into it.
inline std::vector<char*> Environment(std::vector<std::string>* storage,
                                      const std::vector<std::string_view>& drop,
                                      const std::vector<std::string>& add = {}) {
  *storage = add;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    bool dropped = false;
    for (std::string_view prefix : drop) dropped = dropped || v.starts_with(prefix);
    if (!dropped) storage->emplace_back(v);
  }
  std::vector<char*> envp;
  for (std::string& v : *storage) envp.push_back(v.data());
  envp.push_back(nullptr);
  return envp;
}

// Runs a tool with a fresh log and gives its output in *output. With `utf8_locale` the tool
// runs in a UTF-8 locale whatever the tests' own environment holds (mtools converts long
// names with the locale's character set).
inline int RunTool(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   std::string* output, bool utf8_locale = false) {
  std::error_code ec;
  std::filesystem::remove(log, ec);
  std::vector<std::string> env;
  std::vector<char*> envp = utf8_locale
                                ? Environment(&env, {"LC_ALL=", "LANG="}, {"LC_ALL=C.UTF-8"})
                                : Environment(&env, {});
  int status = RunTool(argv, log, envp.data());
  *output = ReadText(log);
  return status;
}

// Boots the image in QEMU (as a floppy or as an IDE disk) and returns what went to COM1,
// once `done` says it is complete or after 90 seconds. QEMU is killed either way.
template <typename Done>
std::string BootInQemu(const std::filesystem::path& dir, const std::filesystem::path& image,
                       bool floppy, Done done) {
  std::filesystem::path serial = dir / "com1.txt";
  std::vector<std::string> qemu = {
      "qemu-system-i386",       "-display", "none", "-no-reboot", "-m", "32", "-serial",
      "file:" + serial.string()};
  if (floppy) {
    qemu.insert(qemu.end(),
                {"-drive", "file=" + image.string() + ",format=raw,if=floppy", "-boot", "a"});
  } else {
    qemu.insert(qemu.end(), {"-drive", "file=" + image.string() + ",format=raw,if=ide"});
  }
  pid_t pid = Spawn(qemu, dir / "qemu.log");
  if (pid < 0) return "(qemu-system-i386 did not start)";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (done(ReadText(serial))) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ReadText(serial);
}

}  // namespace tamblin::testing
