#pragma once

// A PostgreSQL server of a test's own: a cluster made with initdb in a temporary folder,
// listening only on a Unix socket there. Run as root (as the build machines are), the
// server runs as the unprivileged user nobody, which PostgreSQL requires.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tamblin::testing {

class PostgresServer {
 public:
  // The folder of initdb and pg_ctl, or empty when PostgreSQL is not installed.
  static std::filesystem::path BinFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path best;
    for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      if (fs::exists(version.path() / "bin" / "initdb") && version.path() > best.parent_path()) {
        best = version.path() / "bin";
      }
    }
    return best;
  }

  // `durable`: the server syncs its commits to the disk as a real one does (tests run
  // without, for speed).
  explicit PostgresServer(bool durable = false) : durable_(durable) {}
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() {
    if (running_) Stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Makes the cluster and starts it. False when a step failed (its output is in the log).
  bool Start() {
    bin_ = BinFolder();
    if (bin_.empty()) return false;
    char tmpl[] = "/tmp/tamblin-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    folder_ = tmpl;
    data_ = folder_ / "data";
    std::filesystem::create_directory(data_);
    if (::geteuid() == 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
      if (Shell("chown nobody " + data_.string()) != 0) return false;
    }
    if (AsServerUser(bin_ / "initdb", "-D " + data_.string() +
                                          " -U tamblin -A trust -E UTF8 --locale=C --no-sync") !=
        0) {
      return false;
    }
    return Resume();
  }

  // Starts the stopped server again, on the same data.
  bool Resume() {
    running_ =
        AsServerUser(bin_ / "pg_ctl", "-D " + data_.string() + " -l " + (data_ / "log").string() +
                                          " -w -o \"-k " + data_.string() +
                                          " -c listen_addresses=" + (durable_ ? "" : " -F") +
                                          "\" start") == 0;
    return running_;
  }

  // Stops the server: its clients lose their connections.
  bool Stop() {
    running_ = false;
    return AsServerUser(bin_ / "pg_ctl", "-D " + data_.string() + " -m fast -w stop") == 0;
  }

  std::string Url() const {
    return "postgresql:///postgres?host=" + data_.string() + "&user=tamblin";
  }
  std::filesystem::path Log() const { return data_ / "log"; }

 private:
  static int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  int AsServerUser(const std::filesystem::path& program, const std::string& arguments) const {
    std::string line = "cd / && ";
    if (::geteuid() == 0) line += "runuser -u nobody -- ";
    return Shell(line + program.string() + " " + arguments);
  }

  std::filesystem::path bin_;
  std::filesystem::path folder_;
  std::filesystem::path data_;
  bool durable_ = false;
  bool running_ = false;
};

}  // namespace tamblin::testing
