// The name rules without a volume: how a path splits into long names, which names are the
// same, and the 8.3 alias each long name gets beside the aliases a directory already holds.
#include "volume/fat_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tamblin::fat {
namespace {

ShortName Short(const char* stored) {
  ShortName s;
  std::copy(stored, stored + 11, s.begin());
  return s;
}

std::string Text(const ShortName& s) { return std::string(s.begin(), s.end()); }

TEST(ChooseShortName, AliasesAsWindowsMakesThem) {
  struct Case {
    std::u16string Name;
    std::vector<const char*> Taken;
    const char* Alias;
    bool NeedsLong;
  };
  const Case cases[] = {
      {u"README.TXT", {}, "README  TXT", false},
      {u"NOEXT", {}, "NOEXT      ", false},
      {u"readme.txt", {}, "README  TXT", true},  // its own alias, but not in its own case
      {u"README.TXT", {"README  TXT"}, "README~1TXT", true},
      {u"A long file name with spaces.data", {}, "ALONGF~1DAT", true},
      {u"Long Name 1.txt", {"LONGNA~1TXT"}, "LONGNA~2TXT", true},
      {u"ab c", {}, "ABC~1      ", true},
      {u".hidden", {}, "HIDDEN~1   ", true},
      {u"x.y.z.tar.gz", {}, "XYZTAR~1GZ ", true},
      {u"+plus.txt", {}, "_PLUS~1 TXT", true},
      {u"\u00FCn\u00EFc\u00F6d\u00E9 \u540D\u524D.txt", {}, "_N_C_D~1TXT", true},
      {u"Long Name.txt",
       {"LONGNA~1TXT", "LONGNA~2TXT", "LONGNA~3TXT", "LONGNA~4TXT", "LONGNA~5TXT", "LONGNA~6TXT",
        "LONGNA~7TXT", "LONGNA~8TXT", "LONGNA~9TXT"},
       "LONGN~10TXT",
       true},
  };
  for (const Case& c : cases) {
    std::set<ShortName> taken;
    for (const char* t : c.Taken) taken.insert(Short(t));
    ShortName alias;
    bool needs_long = !c.NeedsLong;
    ASSERT_TRUE(ChooseShortName(c.Name, taken, &alias, &needs_long)) << c.Alias;
    EXPECT_EQ(Text(alias), c.Alias);
    EXPECT_EQ(needs_long, c.NeedsLong) << c.Alias;
  }
}

TEST(SplitPath, NamesAreTrimmedAndSplitAtEitherSlash) {
  struct Case {
    const char* Path;
    std::vector<std::u16string> Names;
  };
  const Case cases[] = {
      {"\\a\\b.txt", {u"a", u"b.txt"}},
      {"a/b", {u"a", u"b"}},
      {"\\\\a//b\\", {u"a", u"b"}},
      {"\\Docs\\trailing dots... ", {u"Docs", u"trailing dots"}},
      {" lead", {u" lead"}},
      {"\xC3\xBC\xE5\x90\x8D", {u"\u00FC\u540D"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> names;
    ASSERT_EQ(SplitPath(c.Path, &names), 0u) << c.Path;
    EXPECT_EQ(names, c.Names) << c.Path;
  }
}

// The limit is 255 UTF-16 units: a character beyond the first plane counts twice.
TEST(SplitPath, LengthCountsUtf16Units) {
  std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
  std::string name;
  for (int i = 0; i < 127; ++i) name += emoji;
  std::vector<std::u16string> names;
  EXPECT_EQ(SplitPath(name + "a", &names), 0u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 255u);
  EXPECT_EQ(SplitPath(name + "ab", &names), static_cast<uint32_t>(ENAMETOOLONG));
  EXPECT_EQ(SplitPath("\\dir\\" + name + emoji, &names), static_cast<uint32_t>(ENAMETOOLONG));
}

TEST(SameName, FoldsTheCaseOfLettersItKnows) {
  struct Case {
    std::u16string A, B;
    bool Same;
  };
  const Case cases[] = {
      {u"readme.TXT", u"README.txt", true},
      {u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC", true},  // Latin-1
      {u"\u00D7", u"\u00F7", false},                         // multiplication and division signs
      {u"\u0391\u0392\u03A3", u"\u03B1\u03B2\u03C3", true},  // Greek
      {u"\u03A3", u"\u03C2", false},                         // final sigma stays itself
      {u"\u0401\u0416", u"\u0451\u0436", true},              // Cyrillic, with IO
      {u"a", u"ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameName(c.A, c.B), c.Same);
    EXPECT_EQ(SameName(c.B, c.A), c.Same);
  }
}

TEST(ShortDisplay, ReadsAsTheNameWithItsDot) {
  EXPECT_EQ(ShortDisplay(reinterpret_cast<const uint8_t*>("README  TXT")), u"README.TXT");
  EXPECT_EQ(ShortDisplay(reinterpret_cast<const uint8_t*>("NOEXT      ")), u"NOEXT");
  // A name that starts with 0xE5 is stored with 0x05, as 0xE5 marks a deleted entry.
  EXPECT_EQ(ShortDisplay(reinterpret_cast<const uint8_t*>("\x05"
                                                          "BC     TXT")),
            u"\u00E5BC.TXT");
}

}  // namespace
}  // namespace tamblin::fat
