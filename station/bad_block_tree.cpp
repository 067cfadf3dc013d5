/*
 * Keeps the nodes in one flat vector, linked by parent id, and mirrors each change to a view.
 * Updates are posted with the lock held, so they go out in the order of the changes.
 */
#include "station/bad_block_tree.h"

#include <algorithm>

namespace tamblin {

void BadBlockTree::Clear() {
  std::lock_guard lock(mutex_);
  // The id counter is not reset, so an id handed out before the clear does not match a node added
  // soon after.
  nodes_.clear();
  view_.Post(TreeUpdate{true, 0, 0, {}});
}

uint32_t BadBlockTree::AddRoot(std::string text) {
  std::lock_guard lock(mutex_);
  uint32_t id = next_id_++;
  nodes_.push_back({id, 0, text});
  view_.Post(TreeUpdate{false, id, 0, std::move(text)});
  return id;
}

uint32_t BadBlockTree::AddLine(uint32_t parent, std::string text) {
  if (parent == 0) return 0;
  std::lock_guard lock(mutex_);
  // A slot still running after a clear keeps its old node: its lines go nowhere.
  if (std::none_of(nodes_.begin(), nodes_.end(),
                   [parent](const Node& n) { return n.Id == parent; })) {
    return 0;
  }
  uint32_t id = next_id_++;
  nodes_.push_back({id, parent, text});
  view_.Post(TreeUpdate{false, id, parent, std::move(text)});
  return id;
}

void BadBlockTree::AppendToText(uint32_t node, std::string_view suffix) {
  std::lock_guard lock(mutex_);
  for (Node& n : nodes_) {
    if (n.Id == node) {
      n.Text += suffix;
      // Posts the whole new text under the existing id, not just the suffix; an unknown id posts
      // nothing.
      view_.Post(TreeUpdate{false, n.Id, n.Parent, n.Text});
      return;
    }
  }
}

std::vector<BadBlockTree::Node> BadBlockTree::Nodes() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

std::string BadBlockTree::SavedText() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const Node& root : nodes_) {
    // Only two levels are written: root "A" with line "b" gives "A\r\n\tb\r\n", while a line added
    // under "b" is left out.
    if (root.Parent != 0) continue;
    text += root.Text + "\r\n";
    for (const Node& child : nodes_) {
      if (child.Parent == root.Id) text += "\t" + child.Text + "\r\n";
    }
  }
  return text;
}

}  // namespace tamblin
