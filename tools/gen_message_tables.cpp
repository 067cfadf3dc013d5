// Build tool: encodes station/message_texts.txt (UTF-8) into the three message tables' constant
// rows, each text in the bytes of its row's character set, and writes the messages' names as
// constants.
//
// usage: gen_message_tables INPUT ROWS_OUTPUT HEADER_OUTPUT
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_encoding.h"

namespace {

// One text of one table, held twice: Bytes is what goes into the generated literal, Utf8 only
// feeds the comment beside it.
struct Row {
  unsigned long Number;
  std::string Bytes;
  std::string Utf8;
};

// A NAME NUMBER line together with what the rows under it have supplied so far. A table is never
// in both Rows and Lacking, and once the input is read it must be in one of them.
struct Message {
  std::string Name;
  unsigned long Number;
  std::string English;            // its first English text, for the header's comment
  std::set<std::string> Rows;     // the tables with a row of it
  std::set<std::string> Lacking;  // the tables without one on purpose
  // Kept because a missing row is noticed only after the whole input is read, when the current
  // line no longer points at the message.
  int Line;
};

// Each call comes before main opens an output, so bad input leaves the previous ROWS_OUTPUT and
// HEADER_OUTPUT as they were.
[[noreturn]] void Die(int line, const std::string& why) {
  std::cerr << "message_texts.txt:" << line << ": " << why << "\n";
  std::exit(1);
}

// Gives the encoded bytes or ends the program; a character that the row's character set lacks is
// an error, not a substitution.
std::string Encode(const std::string& utf8, const std::string& charset, int line) {
  if (charset == "ascii") {
    for (char ch : utf8) {
      // Where plain char is signed, a byte such as 0xE4 would be negative and pass the comparison
      // below without this cast.
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) Die(line, "non-ASCII text in an ascii row");
    }
    return utf8;
  }
  const char* name = charset == "gbk"    ? tamblin::kGbk
                     : charset == "big5" ? tamblin::kBig5
                                         : nullptr;
  if (!name) Die(line, "unknown charset " + charset);
  auto bytes = tamblin::FromUtf8(utf8, name);
  if (!bytes) Die(line, "text has no " + charset + " encoding");
  return *bytes;
}

// A C++ string literal of exactly these bytes.
std::string Literal(const std::string& bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // The second byte of a GBK or Big5 character can be 0x5C, the backslash. The loop works on
    // bytes, so it is escaped like any other and the compiler yields the same byte.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      // An octal escape ends after three digits, whereas a hexadecimal one would swallow digits
      // that follow it in the text. Byte 0xC4 before the character 1 becomes \3041, read as \304
      // and then 1.
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

bool ValidName(const std::string& name) {
  // The size test comes first, so that name[4] exists: kMsg alone is refused, and so is kMsg2, for
  // want of a capital.
  if (name.size() < 5 || name.compare(0, 4, "kMsg") != 0 || name[4] < 'A' || name[4] > 'Z') {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string Hex(unsigned long number) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04lX", number);
  return text;
}

// The header is rewritten only when it changes, so that a new text rebuilds the rows alone.
bool WriteIfChanged(const char* path, const std::string& text) {
  // Both streams are binary, so the comparison sees exactly the bytes that an earlier run wrote.
  std::ifstream old(path, std::ios::binary);
  std::ostringstream current;
  current << old.rdbuf();
  // A missing file leaves the stream failed and goes on to be written. An equal one counts as
  // success and keeps its modification time.
  if (old && current.str() == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Reads and checks the whole input first, then writes the rows and last the header. Returns 2 for
// wrong usage and 1 for bad input or a failed write.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_message_tables INPUT ROWS_OUTPUT HEADER_OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) Die(0, "cannot open input");
  // The three keys are also the list of table names a row may use; they are looked up with count
  // first, so a misspelt name cannot add a table.
  std::map<std::string, std::vector<Row>> tables{{"zh_CN", {}}, {"zh_TW", {}}, {"en", {}}};
  std::vector<Message> messages;
  std::set<std::string> names;
  std::set<unsigned long> numbers;
  std::string text;
  // The increment also runs on continue, so blank and comment lines are counted and errors give
  // the true line.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    // Only a leading space marks a row; a line indented with a tab is taken for a NAME NUMBER
    // line.
    if (text[0] != ' ') {
      std::string name, number, rest;
      fields >> name >> number >> rest;
      if (!ValidName(name)) Die(line, "a name is kMsg and a capital, then letters and digits");
      if (number.empty() || !rest.empty()) Die(line, "expected NAME NUMBER");
      std::size_t used = 0;
      unsigned long value = 0;
      try {
        value = std::stoul(number, &used, 16);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoul stops quietly at the first character that is no digit, hence the length test: 0x82G1
      // parses as 0x82 with 4 of 6 characters used and is refused.
      if (used == 0 || used != number.size() || value < 0x8001 || value > 0xFFFF) {
        Die(line, "a message number is hexadecimal, 0x8001 to 0xFFFF");
      }
      if (!names.insert(name).second) Die(line, "name " + name + " given twice");
      // Compares values, not spellings, so 0x8221 and 8221 clash.
      if (!numbers.insert(value).second) Die(line, "number " + number + " given twice");
      messages.push_back({name, value, {}, {}, {}, line});
      continue;
    }
    if (messages.empty()) Die(line, "a row before any NAME NUMBER line");
    Message& message = messages.back();
    std::string table, charset;
    fields >> table >> charset;
    if (!tables.count(table)) Die(line, "unknown table " + table);
    if (message.Lacking.count(table)) Die(line, table + " has a none row already");
    if (charset == "none") {
      if (text.find('"') != std::string::npos) Die(line, "a none row has no text");
      if (message.Rows.count(table)) Die(line, table + " has a row already");
      message.Lacking.insert(table);
      continue;
    }
    auto open = text.find('"');
    // Searching from the end lets the text contain quotes unescaped. A lone quote is found by both
    // searches and refused, while an empty pair gives an empty text.
    auto close = text.rfind('"');
    if (open == std::string::npos || close == open) Die(line, "text must be quoted");
    std::string utf8 = text.substr(open + 1, close - open - 1);
    Row row{message.Number, Encode(utf8, charset, line), utf8};
    // The limit applies to encoded bytes, not characters: 63 Chinese characters at two bytes each
    // make 126 and fit, 64 make 128 and do not.
    if (row.Bytes.size() > 127) Die(line, "text longer than 127 bytes");
    // A table may hold several rows of a number (0x8221); lookups find the first.
    message.Rows.insert(table);
    if (table == "en" && message.English.empty()) message.English = utf8;
    tables[table].push_back(row);
  }
  // Runs after the loop because a message's rows end only where the next message or the input
  // does.
  for (const Message& message : messages) {
    for (const auto& [table, rows] : tables) {
      if (!message.Rows.count(table) && !message.Lacking.count(table)) {
        Die(message.Line, message.Name + " has no " + table + " row (write \"" + table +
                              " none\" if it lacks one on purpose)");
      }
    }
  }

  std::ofstream out(argv[2]);
  out << "// Generated by tools/gen_message_tables.cpp from station/message_texts.txt.\n"
         "#include \"station/message_table.h\"\n\nnamespace tamblin {\nnamespace {\n";
  // Pairs a table's key with the middle of its C++ names, and fixes the output order: zh_CN
  // becomes kSimplifiedChineseRowArray and kSimplifiedChineseRows.
  const std::pair<const char*, const char*> table_names[] = {
      {"zh_CN", "SimplifiedChinese"}, {"zh_TW", "TraditionalChinese"}, {"en", "English"}};
  for (auto [table, name] : table_names) {
    out << "\nconst MessageRow k" << name << "RowArray[] = {\n";
    for (const Row& row : tables[table]) {
      out << "    {" << Hex(row.Number) << "u, " << Literal(row.Bytes) << "},  // " << row.Utf8
          << "\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\n";
  for (auto [table, name] : table_names) {
    // A const at namespace scope has internal linkage by default; declaring it extern first lets
    // other source files link to the definition that follows.
    out << "extern const std::span<const MessageRow> k" << name << "Rows;\n";
    out << "const std::span<const MessageRow> k" << name << "Rows{k" << name << "RowArray};\n";
  }
  out << "\n}  // namespace tamblin\n";
  // Failing here leaves the header untouched.
  if (!out) return 1;

  std::ostringstream header;
  header
      << "// Generated by tools/gen_message_tables.cpp from station/message_texts.txt.\n"
         "#pragma once\n\n#include <array>\n#include <cstdint>\n\n"
         "// The station's message numbers by name; their texts are in station/message_texts.txt.\n"
         "namespace tamblin {\n\n";
  for (const Message& message : messages) {
    std::string comment = message.English;
    for (char& c : comment) {
      if (c == '\\') c = '/';  // a comment must not continue onto the next line
    }
    header << "inline constexpr uint16_t " << message.Name << " = " << Hex(message.Number)
           << ";  // " << comment << "\n";
  }
  header << "\nstruct MessageName {\n  uint16_t Number;\n  const char* Name;\n};\n\n"
            "// Every named message, as station/message_texts.txt lists them.\n"
            "inline constexpr std::array<MessageName, "
         << messages.size() << "> kMessageNames{{\n";
  // The entries use the constants written above, so names and numbers cannot drift apart.
  for (const Message& message : messages) {
    header << "    {" << message.Name << ", \"" << message.Name << "\"},\n";
  }
  header << "}};\n\n}  // namespace tamblin\n";
  return WriteIfChanged(argv[3], header.str()) ? 0 : 1;
}
