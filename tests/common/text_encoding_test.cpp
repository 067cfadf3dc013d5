#include "common/text_encoding.h"

#include <gtest/gtest.h>

namespace tamblin {
namespace {

// ASCII passes through the code pages that keep it, and is still converted where it is
// not kept (UTF-16); text beyond ASCII goes through the converter both ways.
TEST(TextEncoding, AsciiAndBeyondInEachCharacterSet) {
  struct Case {
    const char* Charset;
    std::string Utf8;
    std::string Bytes;
  };
  const Case cases[] = {
      {kGbk, "Virtual SLC 32MB", "Virtual SLC 32MB"},
      {kBig5, "Label\x01", "Label\x01"},
      {kGbk, std::string("a\0b", 3), std::string("a\0b", 3)},
      {kGbk, "\xE5\x9B\xBA\xE4\xBB\xB6 1", "\xB9\xCC\xBC\xFE 1"},  // 固件 1
      {"UTF-16LE", "AB", std::string("A\0B\0", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUtf8(c.Utf8, c.Charset), c.Bytes) << c.Charset << " " << c.Utf8;
    EXPECT_EQ(ToUtf8(c.Bytes, c.Charset), c.Utf8) << c.Charset << " " << c.Utf8;
  }
  EXPECT_EQ(FromUtf8("\xE2\x82", kGbk), std::nullopt) << "cut UTF-8";
  const std::string undecodable = std::string("\xFF") + "A";
  EXPECT_EQ(ToUtf8(undecodable, kGbk), std::string("\xEF\xBF\xBD") + "A");
}

}  // namespace
}  // namespace tamblin
