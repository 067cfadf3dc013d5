/*
 * Turns a drive's block layout into one class per block and draws the result as an SVG text.
 * ClassifyBlocks paints roles onto an array that starts as unused, each later step painting over
 * the earlier ones, so the order of its loops is the order of precedence. The counts are taken
 * only from the finished array. BlockPictureSvg then reads that picture without going back to the
 * layout, and takes its colours and labels from the same table that serves the two public name and
 * colour functions. Nothing is kept between calls.
 */
#include "app/block_picture.h"

#include <algorithm>
#include <cstdio>

namespace tamblin {

namespace {

// Marks an entry that names no block, in the mapping table and the system block table alike; such
// entries are skipped.
constexpr uint16_t kNoBlock = 0xFFFF;
// The system block words the builder fills (the others hold markers and counts).
constexpr int kSystemWords[] = {0,  1,  2,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25};
// Kept out of kSystemWords so that the blocks these two words name get a class of their own.
constexpr int kMappingWords[] = {6, 7};

// Both pointers are to string literals, so callers may keep them without copying.
struct Style {
  const char* Colour;
  const char* Label;
};

// The switch has no default, which lets a compiler warn when a new class lacks a style. Count, or
// a value outside the enum, falls through to white and "?".
Style StyleOf(BlockClass c) {
  switch (c) {
    case BlockClass::Unused:
      return {"#d9d9d9", "good, unused"};
    case BlockClass::Bad:
      return {"#d62728", "bad"};
    case BlockClass::FactoryBad:
      return {"#7f0000", "factory bad"};
    case BlockClass::GrownBad:
      return {"#ff7f0e", "grown bad"};
    case BlockClass::Block0:
      return {"#000000", "block 0 (configuration, firmware)"};
    case BlockClass::System:
      return {"#6a3d9a", "system blocks"};
    case BlockClass::MappingTable:
      return {"#e377c2", "mapping table"};
    case BlockClass::Zone1:
      return {"#2ca02c", "zone 1"};
    case BlockClass::Zone2:
      return {"#17becf", "zone 2"};
    case BlockClass::Zone3:
      return {"#1f77b4", "zone 3"};
    case BlockClass::PrivateZone:
      return {"#bcbd22", "private zone"};
    case BlockClass::Spare:
      return {"#98df8a", "spare (reserved)"};
    case BlockClass::Count:
      break;
  }
  return {"#ffffff", "?"};
}

// Makes text fit for SVG content. It goes character by character into a new string, so the
// ampersand of an inserted entity is not escaped again: "a<b" becomes "a&lt;b".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

const char* BlockClassName(BlockClass c) { return StyleOf(c).Label; }
const char* BlockClassColour(BlockClass c) { return StyleOf(c).Colour; }

BlockPicture ClassifyBlocks(const BlockLayout& layout,
                            const std::optional<std::vector<uint32_t>>& factory_bad) {
  BlockPicture p;
  const uint32_t total = layout.TotalBlocks;
  // A layout without a chip size is taken as one chip holding all the blocks. With no blocks
  // either, the size stays 0 and the test below avoids dividing by it.
  p.BlocksPerChip = layout.BlocksPerChip ? layout.BlocksPerChip : total;
  // Rounded up, so a partly filled last chip counts: 2500 blocks at 1024 a chip make 3 chips.
  p.Chips = p.BlocksPerChip ? (total + p.BlocksPerChip - 1) / p.BlocksPerChip : 0;
  p.Blocks.assign(total, BlockClass::Unused);
  // Block numbers from the tables may lie beyond the drive; those are dropped here instead of
  // being written past the array.
  auto set = [&](uint32_t block, BlockClass c) {
    if (block < total) p.Blocks[block] = c;
  };

  // Roles first; a bad block is drawn bad whatever it was given.
  const uint32_t zone_end[4] = {layout.ZoneBlocks[0], layout.ZoneBlocks[0] + layout.ZoneBlocks[1],
                                layout.ZoneBlocks[0] + layout.ZoneBlocks[1] + layout.ZoneBlocks[2],
                                layout.ZoneBlocks[0] + layout.ZoneBlocks[1] + layout.ZoneBlocks[2] +
                                    layout.PrivateZoneBlocks};
  const BlockClass zone_class[4] = {BlockClass::Zone1, BlockClass::Zone2, BlockClass::Zone3,
                                    BlockClass::PrivateZone};
  // The logical position, not the physical block, decides the zone. The ends are running sums and
  // exclusive: zones of 100, 50 and 0 blocks with a private zone of 10 give 100, 150, 150, 160.
  // Logical 120 is then zone 2, 155 the private zone and 160 a spare; the empty zone 3 matches
  // nothing, as its end equals the one before.
  for (std::size_t logical = 0; logical < layout.MappingTable.size(); ++logical) {
    const uint16_t physical = layout.MappingTable[logical];
    if (physical == kNoBlock) continue;
    BlockClass c = BlockClass::Spare;
    for (int z = 0; z < 4; ++z) {
      if (logical < zone_end[z]) {
        c = zone_class[z];
        break;
      }
    }
    set(physical, c);
  }
  // Comes after the mapping table, so a block named in both is shown as a system block.
  for (int w : kSystemWords) {
    if (layout.SystemBlockTable[static_cast<std::size_t>(w)] != kNoBlock) {
      set(layout.SystemBlockTable[static_cast<std::size_t>(w)], BlockClass::System);
    }
  }
  for (int w : kMappingWords) {
    if (layout.SystemBlockTable[static_cast<std::size_t>(w)] != kNoBlock) {
      set(layout.SystemBlockTable[static_cast<std::size_t>(w)], BlockClass::MappingTable);
    }
  }
  set(0, BlockClass::Block0);
  // Painted last so that no role hides a bad block, block 0 included. The binary search needs the
  // factory list in ascending order. Without a list the origin stays unknown; an empty list makes
  // each bad block a grown one.
  for (uint32_t b : layout.BadBlocks) {
    BlockClass c = BlockClass::Bad;
    if (factory_bad) {
      c = std::binary_search(factory_bad->begin(), factory_bad->end(), b) ? BlockClass::FactoryBad
                                                                          : BlockClass::GrownBad;
    }
    set(b, c);
  }
  // Counting after all the painting counts each block once, under its final class, so the counts
  // add up to the number of blocks.
  for (BlockClass c : p.Blocks) ++p.Counts[static_cast<std::size_t>(c)];
  return p;
}

std::string BlockPictureSvg(const BlockPicture& picture, const std::string& title) {
  constexpr int kCell = 7;  // pixels, a gap of one included
  constexpr int kColumns = 64;
  constexpr int kMargin = 16;
  constexpr int kChipTitle = 20;
  // Rounded up for a last row that is not full: 1000 blocks take 16 rows of 64.
  const uint32_t rows_per_chip = (picture.BlocksPerChip + kColumns - 1) / kColumns;
  const int chip_height = kChipTitle + static_cast<int>(rows_per_chip) * kCell + 12;
  const int grid_width = kColumns * kCell;
  const int legend_x = kMargin + grid_width + 24;
  const int width = legend_x + 260;
  const int legend_rows = static_cast<int>(BlockClass::Count);
  // The taller of the chip grids and the legend decides. The legend's room is reckoned for all
  // classes, though some rows may be left out below.
  const int height = std::max(kMargin + 28 + static_cast<int>(picture.Chips) * chip_height,
                              kMargin + 28 + legend_rows * 18) +
                     kMargin;
  std::string svg;
  char line[256];
  std::snprintf(line, sizeof line,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n",
                width, height, width, height);
  svg += line;
  std::snprintf(line, sizeof line, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width,
                height);
  svg += line;
  // The title can be of any length, so it is appended as a string and does not pass through the
  // fixed line buffer.
  svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(kMargin + 12) +
         "\" font-size=\"14\" font-weight=\"bold\">" + Escape(title) + "</text>\n";
  for (uint32_t chip = 0; chip < picture.Chips; ++chip) {
    const int top = kMargin + 28 + static_cast<int>(chip) * chip_height;
    const uint32_t first = chip * picture.BlocksPerChip;
    // The last chip may hold fewer blocks than the others; the cut keeps the loop inside the
    // array.
    const uint32_t last = std::min<uint32_t>(first + picture.BlocksPerChip,
                                             static_cast<uint32_t>(picture.Blocks.size()));
    std::snprintf(
        line, sizeof line,
        "<text x=\"%d\" y=\"%d\">chip %u: blocks %u to %u (one row is %d blocks)</text>\n", kMargin,
        top + 12, chip, first, last - 1, kColumns);
    svg += line;
    for (uint32_t b = first; b < last; ++b) {
      const uint32_t i = b - first;
      // Cells run left to right, then down, from the chip's own first block: i = 130 falls in
      // column 2 of row 2, at x = 16 + 14 = 30 and y = top + 20 + 14.
      const int x = kMargin + static_cast<int>(i % kColumns) * kCell;
      const int y = top + kChipTitle + static_cast<int>(i / kColumns) * kCell;
      std::snprintf(line, sizeof line,
                    "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"><title>block "
                    "%u: %s</title></rect>\n",
                    x, y, kCell - 1, kCell - 1, StyleOf(picture.Blocks[b]).Colour, b,
                    StyleOf(picture.Blocks[b]).Label);
      svg += line;
    }
  }
  int y = kMargin + 28;
  // Walks the enum by value, so the classes must stay contiguous from 0 with Count last.
  for (int c = 0; c < legend_rows; ++c) {
    const auto cls = static_cast<BlockClass>(c);
    const uint32_t count = picture.Counts[static_cast<std::size_t>(c)];
    if (count == 0 &&
        (cls == BlockClass::Bad || cls == BlockClass::FactoryBad || cls == BlockClass::GrownBad ||
         cls == BlockClass::Zone2 || cls == BlockClass::Zone3 || cls == BlockClass::PrivateZone)) {
      continue;  // a class the drive has none of, and that says nothing by its absence
    }
    std::snprintf(line, sizeof line,
                  "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\" "
                  "stroke=\"#888888\"/>\n<text x=\"%d\" y=\"%d\">%s: %u</text>\n",
                  legend_x, y, StyleOf(cls).Colour, legend_x + 18, y + 11, StyleOf(cls).Label,
                  count);
    svg += line;
    // Moves down only for a row that was drawn, so skipped classes leave no gap.
    y += 18;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace tamblin
