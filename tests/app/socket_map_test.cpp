// The socket map's file: what a hand-written or learnt file gives, and every mistake named
// with its line.
#include "app/socket_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tamblin {
namespace {

TEST(SocketMap, LinesGivePortsTheirSlots) {
  std::map<std::string, int> sockets;
  std::string error;
  // One text tries a comment line, an empty line, a leading blank, a tab, a trailing comment and a
  // Windows line end. The file counts slots from 1 and the map from 0, so 14 is stored as 13.
  ASSERT_TRUE(
      ParseSocketMap("# bench A\n\n 1 1-1.1\n14\t2-3.4.1   # last one\r\n", &sockets, &error))
      << error;
  EXPECT_EQ(sockets, (std::map<std::string, int>{{"1-1.1", 0}, {"2-3.4.1", 13}}));
  // Written back, it reads the same.
  std::map<std::string, int> again;
  ASSERT_TRUE(ParseSocketMap(SocketMapText(sockets), &again, &error)) << error;
  EXPECT_EQ(again, sockets);
}

TEST(SocketMap, MistakesAreNamedWithTheirLine) {
  const struct {
    const char* Text;
    const char* Error;
  } cases[] = {
      {"1 a\n0 b\n", "line 2: slot \"0\" is not a number from 1 to 14"},
      {"15 a\n", "line 1: slot \"15\" is not a number"},
      {"x a\n", "line 1: slot \"x\" is not a number"},
      {"3\n", "line 1: want \"SLOT PORT\""},
      {"1 a\n1 b\n", "line 2: slot 1 twice"},
      {"1 a\n2 a\n", "line 2: port a twice"},
      {"1 a b\n", "line 1: a port has no blanks"},
  };
  for (const auto& c : cases) {
    std::map<std::string, int> sockets{{"kept", 1}};
    std::string error;
    EXPECT_FALSE(ParseSocketMap(c.Text, &sockets, &error)) << c.Text;
    EXPECT_NE(error.find(c.Error), std::string::npos) << c.Text << ": " << error;
    EXPECT_EQ(sockets.size(), 1u) << "a bad file changes nothing";
  }
}

TEST(SocketMap, AFolderWithoutTheFileHasNoMap) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tamblin-sockets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  SocketMapFile none = LoadSocketMap(folder);
  // No file is a normal state: not present, and no error either.
  EXPECT_FALSE(none.Present);
  EXPECT_TRUE(none.Error.empty());
  std::string error;
  ASSERT_TRUE(SaveSocketMap(folder, {{"drive02", 4}}, &error)) << error;
  SocketMapFile saved = LoadSocketMap(folder);
  EXPECT_TRUE(saved.Present && saved.Error.empty()) << saved.Error;
  EXPECT_EQ(saved.Sockets, (std::map<std::string, int>{{"drive02", 4}}));
  // Opening the stream empties the saved file, so only the comment is left. Unlike a missing file,
  // one that is there but maps nothing is an error.
  std::ofstream(folder / kSocketMapFileName) << "# nothing here\n";
  EXPECT_NE(LoadSocketMap(folder).Error.find("names no socket"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tamblin
