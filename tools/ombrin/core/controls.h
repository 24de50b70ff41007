#pragma once
// The two controls the document fills: the tree of containers and the list
// of entries. The windows implement them over Qt's item views; the logic's
// tests use the in-memory ones beside them. A control never calls back into
// the document when the document itself selects or expands an item.

#include <cstdint>
#include <string>
#include <vector>

namespace nim::ombrin {

// Images of the tree and the list, in the order of the image list.
enum EntryImage : int {
  kImageUnit = 0,        // a frame with four small figures
  kImageFolder = 1,      // the base entry
  kImageBlueBall = 2,    // an entry that is not an ou
  kImageBrightBall = 3,  // only through the class images of the settings
  kImageGreyBall = 4,    // only through the class images of the settings
};
constexpr int kImageCount = 5;

// An item of the tree; ids are never reused while the program runs.
using TreeItem = std::uint64_t;
constexpr TreeItem kNoItem = 0;

class TreeControl {
 public:
  virtual ~TreeControl() = default;
  virtual void DeleteAllItems() = 0;
  // Inserts among the parent's children at the place SortedIndex gives;
  // kNoItem as parent makes the root.
  virtual TreeItem InsertItem(TreeItem parent, const std::string& text, int image) = 0;
  virtual void DeleteItem(TreeItem item) = 0;
  virtual TreeItem Root() const = 0;
  virtual TreeItem Parent(TreeItem item) const = 0;
  virtual std::vector<TreeItem> Children(TreeItem item) const = 0;
  virtual std::string Text(TreeItem item) const = 0;
  virtual int Image(TreeItem item) const = 0;
  virtual void Expand(TreeItem item) = 0;
  virtual bool IsExpanded(TreeItem item) const = 0;
  // Selects and scrolls into view.
  virtual void Select(TreeItem item) = 0;
  virtual TreeItem Selected() const = 0;
};

class ListControl {
 public:
  virtual ~ListControl() = default;
  virtual void DeleteAllItems() = 0;
  // `dn` is the entry's full DN as the server gave it; empty for a note.
  virtual void AddItem(const std::string& text, int image, const std::string& dn) = 0;
  virtual int Count() const = 0;
  virtual std::string Text(int index) const = 0;
  virtual std::string Dn(int index) const = 0;
  virtual int Image(int index) const = 0;
  // Selects, focuses and scrolls to the item; with `take_focus` the list
  // also becomes the focused control.
  virtual void SelectItem(int index, bool take_focus) = 0;
  // The first selected item, -1 when none.
  virtual int Selected() const = 0;
};

// Where a text goes among sorted sibling texts: letter case aside first,
// then byte by byte.
size_t SortedIndex(const std::vector<std::string>& sorted_texts, const std::string& text);

// Controls that keep their items in memory.
class MemoryTreeControl : public TreeControl {
 public:
  void DeleteAllItems() override;
  TreeItem InsertItem(TreeItem parent, const std::string& text, int image) override;
  void DeleteItem(TreeItem item) override;
  TreeItem Root() const override { return root_; }
  TreeItem Parent(TreeItem item) const override;
  std::vector<TreeItem> Children(TreeItem item) const override;
  std::string Text(TreeItem item) const override;
  int Image(TreeItem item) const override;
  void Expand(TreeItem item) override;
  bool IsExpanded(TreeItem item) const override;
  void Select(TreeItem item) override { selected_ = item; }
  TreeItem Selected() const override { return selected_; }

  // The item with this text path from the root ("o=x" / "ou=a" ...); kNoItem when absent.
  TreeItem Find(const std::vector<std::string>& path) const;

 private:
  struct Node {
    TreeItem id;
    TreeItem parent;
    std::string text;
    int image;
    bool expanded = false;
    std::vector<TreeItem> children;
  };
  const Node* Get(TreeItem item) const;
  Node* Get(TreeItem item);
  std::vector<Node> nodes_;
  TreeItem root_ = kNoItem;
  TreeItem selected_ = kNoItem;
  TreeItem next_id_ = 1;
};

class MemoryListControl : public ListControl {
 public:
  struct Item {
    std::string text;
    int image;
    std::string dn;
  };
  void DeleteAllItems() override {
    items_.clear();
    selected_ = -1;
  }
  void AddItem(const std::string& text, int image, const std::string& dn) override {
    items_.push_back({text, image, dn});
  }
  int Count() const override { return static_cast<int>(items_.size()); }
  std::string Text(int index) const override { return items_.at(index).text; }
  std::string Dn(int index) const override { return items_.at(index).dn; }
  int Image(int index) const override { return items_.at(index).image; }
  void SelectItem(int index, bool take_focus) override {
    selected_ = index;
    focused_ = focused_ || take_focus;
  }
  int Selected() const override { return selected_; }
  bool focused() const { return focused_; }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  int selected_ = -1;
  bool focused_ = false;
};

}  // namespace nim::ombrin
