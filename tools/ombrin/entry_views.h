#pragma once
// The two views of the main window: the tree of containers and the list of
// entries, each an item view that the document fills through its control
// interface. The images are those of the document's image list.

#include <QIcon>
#include <QTreeWidget>

#include <functional>
#include <unordered_map>
#include <vector>

#include "controls.h"

namespace nim::ombrin {

class CLDAPDoc;

// The five images, in the order of EntryImage.
const std::vector<QIcon>& EntryIcons();

class CLDAPTreeView : public QTreeWidget, public TreeControl {
  Q_OBJECT

 public:
  explicit CLDAPTreeView(CLDAPDoc& doc, QWidget* parent = nullptr);

  void DeleteAllItems() override;
  TreeItem InsertItem(TreeItem parent, const std::string& text, int image) override;
  void DeleteItem(TreeItem item) override;
  TreeItem Root() const override;
  TreeItem Parent(TreeItem item) const override;
  std::vector<TreeItem> Children(TreeItem item) const override;
  std::string Text(TreeItem item) const override;
  int Image(TreeItem item) const override;
  void Expand(TreeItem item) override;
  bool IsExpanded(TreeItem item) const override;
  void Select(TreeItem item) override;
  TreeItem Selected() const override;

  QTreeWidgetItem* ItemOf(TreeItem item) const;

 private:
  TreeItem IdOf(const QTreeWidgetItem* item) const;
  void Forget(QTreeWidgetItem* item);

  CLDAPDoc& doc_;
  std::unordered_map<TreeItem, QTreeWidgetItem*> items_;
  TreeItem next_id_ = 1;
};

class CLDAPListView : public QTreeWidget, public ListControl {
  Q_OBJECT

 public:
  explicit CLDAPListView(QWidget* parent = nullptr);

  void DeleteAllItems() override;
  void AddItem(const std::string& text, int image, const std::string& dn) override;
  int Count() const override;
  std::string Text(int index) const override;
  std::string Dn(int index) const override;
  int Image(int index) const override;
  void SelectItem(int index, bool take_focus) override;
  int Selected() const override;

  // The DN of the first selected entry; empty when none is.
  std::string SelectedDn() const;
  // Detail: the entry dialogs take the selected entry from here.
  void ShowDetail();

  // Hooks for the entry dialogs: the selection changed, Detail was asked for.
  std::function<void(const std::string& dn)> on_entry_selected;
  std::function<void(const std::string& dn)> on_detail;
};

}  // namespace nim::ombrin
