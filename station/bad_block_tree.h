#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "station/station_view.h"

namespace tamblin {

// The bad-block tree: a root node per started slot (its drive letter) with the lines the
// engine adds under it. Every change is posted to the view as it happens. Thread-safe:
// workers add lines while the station thread adds roots.
class BadBlockTree {
 public:
  explicit BadBlockTree(StationView& view) : view_(view) {}

  struct Node {
    uint32_t Id;
    uint32_t Parent;  // 0 for a root
    std::string Text;
  };

  void Clear();
  uint32_t AddRoot(std::string text);
  // A line under a node; a node id of 0 (no tree node) or of a node gone with a clear adds
  // nothing and returns 0.
  uint32_t AddLine(uint32_t parent, std::string text);
  // Adds to a node's text (the size a finished run appends to its slot's node).
  void AppendToText(uint32_t node, std::string_view suffix);
  std::vector<Node> Nodes() const;
  // The tree as its saved text file holds it: each top-level node followed by its own
  // children (workers add lines of several slots at once), a tab per level, CRLF after
  // every line. The texts are written in the station's code page, as they are.
  std::string SavedText() const;

 private:
  StationView& view_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  uint32_t next_id_ = 1;
};

}  // namespace tamblin
