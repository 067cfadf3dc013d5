// The station's size readers on any small tree: folders, sparse files of any size, links to
// files and folders, dangling and looping links, pipes, and entries it may not read or
// list. FolderSize must equal a walk of its own with the same rules (32-bit sum, a folder
// it cannot list counts 2,500, links to folders are not followed, a size it cannot read
// counts nothing), HostFileSize must name exactly the readable regular files, and the
// sector counts the settings page makes of them must cover them. No hang, no crash.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings_page.h"
#include "platform/host_files.h"

namespace {

namespace fs = std::filesystem;
using namespace tamblin;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "folder_size_fuzz: %s\n", what);
    __builtin_trap();
  }
}

// As root every entry is readable; without these capabilities the modes count as they do
// for an operator.
void DropFileCapabilities() {
  if (::geteuid() != 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return;
  caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ::syscall(SYS_capset, &header, caps);
}

fs::path ScratchParent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// The same rules as FolderSize, walked with the system's own calls.
uint32_t ReferenceFolderSize(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return platform::kUnlistableFolderSize;
  uint32_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
      // Listed but not searchable: a folder in it cannot be listed either; a file's size
      // is not known.
      if (e->d_type == DT_DIR) total += platform::kUnlistableFolderSize;
      continue;
    }
    if (S_ISDIR(link.st_mode)) {
      total += ReferenceFolderSize(path);
    } else if (S_ISREG(link.st_mode)) {
      total += static_cast<uint32_t>(link.st_size);
    } else if (S_ISLNK(link.st_mode)) {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        total += static_cast<uint32_t>(target.st_size);
      }
    }
  }
  ::closedir(dir);
  return total;
}

std::optional<uint64_t> ReferenceFileSize(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return static_cast<uint64_t>(st.st_size);
}

// Gives the owner every right back, folders first, so that the tree can be removed.
void OpenUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), 0700);
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        OpenUp(path + "/" + e->d_name);
      }
    }
    ::closedir(dir);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DropFileCapabilities();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const fs::path kScratch = ScratchParent();
  std::string root = (kScratch / "tamblin-fuzz-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 0;

  // Nodes by path; folders can take children. Node 0 is the root.
  std::vector<std::string> nodes = {root};
  std::vector<size_t> folders = {0};
  for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n) {
    const std::string& parent_folder =
        nodes[folders[in.ConsumeIntegralInRange<size_t>(0, folders.size() - 1)]];
    std::string name = in.ConsumeRandomLengthString(8);
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "n" + std::to_string(n);
    const std::string path = parent_folder + "/" + name;
    const std::string& other = nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)];
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        if (::mkdir(path.c_str(), 0700) == 0) folders.push_back(nodes.size());
        break;
      case 1: {
        // Sizes around the 32-bit wrap and beyond it, as sparse files.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) break;
        const auto bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 4096)
                                            : in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 36);
        if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
          // A size the file system refuses: keep the file empty.
        }
        ::close(fd);
        break;
      }
      case 2:  // to another node (a file, a folder, an ancestor: a loop through a folder)
        (void)::symlink(other.c_str(), path.c_str());
        break;
      case 3:  // dangling
        (void)::symlink((other + "/missing").c_str(), path.c_str());
        break;
      case 4:  // to itself
        (void)::symlink(name.c_str(), path.c_str());
        break;
      case 5:
        (void)::mkfifo(path.c_str(), 0600);
        break;
      case 6: {
        // Rights taken away: not listable, listable but not searchable, not readable.
        static constexpr mode_t kModes[] = {0000, 0100, 0300, 0400, 0500, 0600, 0700};
        const mode_t mode = kModes[in.ConsumeIntegralInRange<size_t>(0, 6)];
        if (other != root) (void)::chmod(other.c_str(), mode);
        continue;
      }
      default:
        (void)::link(other.c_str(), path.c_str());
        break;
    }
    nodes.push_back(path);
  }

  // The folder asked for: the tree, a node of it (a file, a link), or a missing path.
  const std::string& asked = nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)];
  const uint32_t folder_bytes = platform::FolderSize(asked);
  const uint32_t reference = ReferenceFolderSize(asked);
  if (folder_bytes != reference) std::fprintf(stderr, "%u != %u\n", folder_bytes, reference);
  Check(folder_bytes == reference, "FolderSize differs from a walk of its own");
  Check(platform::FolderSize(asked + "/missing") == platform::kUnlistableFolderSize,
        "a missing folder");
  const uint32_t secure = SecureContentSectors(folder_bytes);
  Check(uint64_t{secure} * 512 >= folder_bytes && secure > 0, "secure files do not fit");

  for (const std::string& node : nodes) {
    const std::optional<uint64_t> file = platform::HostFileSize(node);
    Check(file == ReferenceFileSize(node), "HostFileSize differs");
    if (!file) continue;
    const auto fixed = in.ConsumeIntegral<uint32_t>();
    const uint32_t sectors = CdromContentSectors(*file, fixed);
    Check(sectors >= fixed, "fixed sectors lost");
    Check(uint64_t{sectors} * 512 >= std::min<uint64_t>(*file, uint64_t{UINT32_MAX} * 512),
          "the image does not fit");
  }

  OpenUp(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  Check(!ec, "the tree could not be removed");
  return 0;
}
