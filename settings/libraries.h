#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/production_settings.h"

// The code-type and flash-type libraries of the settings record, edited by the rules of the
// engineering pages: rows packed from row 0, names that are never empty, limits of 88 and
// 218 rows, rows moving up on delete. The window and the command line both use these.
namespace tamblin {

inline constexpr const char* kUnnamedCodeType = "not_named_code_type";
inline constexpr const char* kUnnamedFlashType = "not_named_flash_type";

// Names are stored in the record's code page (GBK); these are their bytes at most.
inline constexpr std::size_t kCodeNameBytes = 60;
inline constexpr std::size_t kFlashNameBytes = 30;

struct LibraryResult {
  bool Ok = false;
  std::string Error;  // why nothing was changed
  int Row = -1;       // the row added, or the flash row a code delete removed (-1: none)
  std::string Note;   // what the change did that was not asked for (a name cut to fit)
};

// --- Code types
// A new last row named "not_named_code_type" + the former row count, 4 KB long.
LibraryResult AddCodeType(ProductionSettings& s);
// Names are UTF-8, stored as GBK and cut on a character boundary to 60 bytes (with a note);
// a name that GBK cannot hold, or with a zero byte, is refused. An empty name becomes
// "not_named_code_type".
LibraryResult RenameCodeType(ProductionSettings& s, int row, std::string_view name);
// Lengths are 0 to 24 KB; others are refused.
LibraryResult SetCodeLength(ProductionSettings& s, int row, int kb);
// Reads up to the row's length of the file into its image (a shorter file fills only its
// size) and names the row after the file, up to its first '.', as a rename does; a file that
// gives no name names the row "not_named_code_type". A file that cannot be read, or whose
// name the record cannot hold, changes nothing.
LibraryResult LoadCodeImage(ProductionSettings& s, int row, const std::filesystem::path& file);
// Moves the later rows up, then deletes the first flash type whose production code was this
// row. Flash types keep naming the same images: code indices after the row move down by
// one (an index of the deleted row itself is left as it was).
LibraryResult DeleteCodeType(ProductionSettings& s, int row);

// --- Flash types
LibraryResult AddFlashType(ProductionSettings& s);
// As a code type's name, cut to 30 bytes; an empty name becomes "not_named_flash_type".
LibraryResult RenameFlashType(ProductionSettings& s, int row, std::string_view name);
// Moves rows k+1..n-1 up by one and zeroes row n-1 (nothing when k is -1 or n is 0).
void DeleteFlashRow(ProductionSettings& s, int k, int n);
// Deletes a flash type; the settings' FlashTypeIndex follows the moved rows (255 when its
// own row went).
LibraryResult DeleteFlashType(ProductionSettings& s, int row);
// Sets one field of a flash type from the text an operator types, with the page's rules:
// empty texts give the page's defaults (SectorsPerPage 4, BlocksPerScanStep 1, FlashSpeed
// unchanged, others 0), MainFlashId and ExtFlashId are up to 8 and 2 hex digits, FlashSpeed
// 1 or 2 hex digits without prefix, other numbers decimal digits. A text the page's edit
// would not take, or a number the field cannot hold (a byte above 255, a range above
// 65535), is refused rather than stored as -1 or cut to its low bits. Field names are those
// of the record, and for the ranges "RangeStart0[chip]" and so on.
LibraryResult SetFlashField(ProductionSettings& s, int row, std::string_view field,
                            std::string_view text);

}  // namespace tamblin
