/*
 * Puts Qt item views behind the tree and list controls that the document fills. The tree gives
 * each item a numeric id, stored in the item and mapped back through items_, so the control
 * interface deals in ids instead of item pointers. Its changing methods block the widget's
 * signals, which keeps the document's own edits from calling back into it. List rows go by index
 * and carry their DN; the list does not block signals, so a selection made by SelectItem reaches
 * the on_entry_selected hook like one made by the user.
 */
#include "entry_views.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include "ldap_doc.h"

// Resources of a static library are registered by name from the global namespace.
static void InitOmbrinResources() { Q_INIT_RESOURCE(ombrin); }

namespace nim::ombrin {
namespace {

constexpr int kIdRole = Qt::UserRole;
// Kept as a number because Image() must return the index, which a QIcon does not give back.
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kDnRole = Qt::UserRole + 2;

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The list is built on the first call and kept. Resources are registered before the first
// ":/ombrin/" path is used, and the order of the names fixes the index: 0 is unit, 4 is grey_ball.
const std::vector<QIcon>& EntryIcons() {
  static const std::vector<QIcon> icons = [] {
    InitOmbrinResources();
    std::vector<QIcon> list;
    for (const char* name : {"unit", "folder", "blue_ball", "bright_ball", "grey_ball"}) {
      list.emplace_back(QString(":/ombrin/%1.xpm").arg(name));
    }
    return list;
  }();
  return icons;
}

// An index outside the list, such as -1 or 5, gives an empty icon.
static QIcon IconOf(int image) {
  const auto& icons = EntryIcons();
  return image >= 0 && image < static_cast<int>(icons.size()) ? icons[image] : QIcon();
}

CLDAPTreeView::CLDAPTreeView(CLDAPDoc& doc, QWidget* parent) : QTreeWidget(parent), doc_(doc) {
  setObjectName("tree");
  setHeaderHidden(true);
  setColumnCount(1);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setIconSize(QSize(16, 16));
  // The document reads a level ahead on an item's first expansion, and the
  // list follows the selection; the document's own changes block these.
  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { doc_.ExpandItem(IdOf(item)); });
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
    if (current) doc_.ListEntries(std::string());
  });
}

// A null item maps to kNoItem, so Parent() of a top-level item and Selected() with nothing current
// need no check of their own.
TreeItem CLDAPTreeView::IdOf(const QTreeWidgetItem* item) const {
  return item ? item->data(0, kIdRole).toULongLong() : kNoItem;
}

QTreeWidgetItem* CLDAPTreeView::ItemOf(TreeItem item) const {
  const auto it = items_.find(item);
  return it == items_.end() ? nullptr : it->second;
}

// next_id_ runs on, so an id from before the clearing finds nothing instead of a new item.
void CLDAPTreeView::DeleteAllItems() {
  const QSignalBlocker block(this);
  clear();
  items_.clear();
}

TreeItem CLDAPTreeView::InsertItem(TreeItem parent, const std::string& text, int image) {
  const QSignalBlocker block(this);
  auto* item = new QTreeWidgetItem(QStringList(Q(text)));
  const TreeItem id = next_id_++;
  item->setData(0, kIdRole, QVariant::fromValue<qulonglong>(id));
  item->setData(0, kImageRole, image);
  item->setIcon(0, IconOf(image));
  // A parent id that is not in items_ gives null here and puts the item at the top level.
  QTreeWidgetItem* p = ItemOf(parent);
  std::vector<std::string> texts;
  const int count = p ? p->childCount() : topLevelItemCount();
  for (int i = 0; i < count; ++i) texts.push_back((p ? p->child(i) : topLevelItem(i))->text(0).toStdString());
  const int at = static_cast<int>(SortedIndex(texts, text));
  if (p) {
    p->insertChild(at, item);
  } else {
    insertTopLevelItem(at, item);
  }
  items_[id] = item;
  return id;
}

// Works down the whole subtree, since deleting a Qt item deletes its children too and items_ would
// keep dangling pointers. It must run before the delete, as it reads the ids from the items.
void CLDAPTreeView::Forget(QTreeWidgetItem* item) {
  for (int i = 0; i < item->childCount(); ++i) Forget(item->child(i));
  items_.erase(IdOf(item));
}

void CLDAPTreeView::DeleteItem(TreeItem item) {
  const QSignalBlocker block(this);
  QTreeWidgetItem* it = ItemOf(item);
  if (!it) return;
  Forget(it);
  delete it;
}

TreeItem CLDAPTreeView::Root() const { return topLevelItemCount() ? IdOf(topLevelItem(0)) : kNoItem; }

TreeItem CLDAPTreeView::Parent(TreeItem item) const {
  const QTreeWidgetItem* it = ItemOf(item);
  return it ? IdOf(it->parent()) : kNoItem;
}

std::vector<TreeItem> CLDAPTreeView::Children(TreeItem item) const {
  std::vector<TreeItem> children;
  if (const QTreeWidgetItem* it = ItemOf(item)) {
    for (int i = 0; i < it->childCount(); ++i) children.push_back(IdOf(it->child(i)));
  }
  return children;
}

std::string CLDAPTreeView::Text(TreeItem item) const {
  const QTreeWidgetItem* it = ItemOf(item);
  return it ? it->text(0).toStdString() : std::string();
}

int CLDAPTreeView::Image(TreeItem item) const {
  const QTreeWidgetItem* it = ItemOf(item);
  return it ? it->data(0, kImageRole).toInt() : -1;
}

void CLDAPTreeView::Expand(TreeItem item) {
  const QSignalBlocker block(this);
  if (QTreeWidgetItem* it = ItemOf(item)) it->setExpanded(true);
}

bool CLDAPTreeView::IsExpanded(TreeItem item) const {
  const QTreeWidgetItem* it = ItemOf(item);
  return it && it->isExpanded();
}

// An unknown id clears the current item. With signals blocked, the list is not refilled from here.
void CLDAPTreeView::Select(TreeItem item) {
  const QSignalBlocker block(this);
  QTreeWidgetItem* it = ItemOf(item);
  setCurrentItem(it);
  if (it) scrollToItem(it);
  viewport()->update();
}

TreeItem CLDAPTreeView::Selected() const { return IdOf(currentItem()); }

CLDAPListView::CLDAPListView(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("list");
  setColumnCount(1);
  setHeaderLabels(QStringList(CLDAPDoc::kListColumn));
  header()->resizeSection(0, 200);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setIconSize(QSize(16, 16));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The selection stays visible while the tree has the focus.
  QPalette p = palette();
  p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
  setPalette(p);
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
    const std::string dn = SelectedDn();
    // A selection that became empty calls no hook, so the receiver keeps the last entry.
    if (!dn.empty() && on_entry_selected) on_entry_selected(dn);
  });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) { ShowDetail(); });
}

void CLDAPListView::DeleteAllItems() { clear(); }

void CLDAPListView::AddItem(const std::string& text, int image, const std::string& dn) {
  auto* item = new QTreeWidgetItem(QStringList(Q(text)));
  item->setIcon(0, IconOf(image));
  item->setData(0, kImageRole, image);
  item->setData(0, kDnRole, Q(dn));
  addTopLevelItem(item);
}

int CLDAPListView::Count() const { return topLevelItemCount(); }

// For Text, Dn and Image the index must lie from 0 to Count() - 1, as topLevelItem returns null
// outside it.
std::string CLDAPListView::Text(int index) const { return topLevelItem(index)->text(0).toStdString(); }

std::string CLDAPListView::Dn(int index) const {
  return topLevelItem(index)->data(0, kDnRole).toString().toStdString();
}

int CLDAPListView::Image(int index) const { return topLevelItem(index)->data(0, kImageRole).toInt(); }

// An index without a row changes neither focus nor selection.
void CLDAPListView::SelectItem(int index, bool take_focus) {
  QTreeWidgetItem* item = topLevelItem(index);
  if (!item) return;
  if (take_focus) setFocus(Qt::OtherFocusReason);
  setCurrentItem(item);
  scrollToItem(item);
}

// selectedItems() promises no row order, so the smallest index is searched: rows 5 and 2 selected
// give 2, none gives -1.
int CLDAPListView::Selected() const {
  int first = -1;
  for (QTreeWidgetItem* item : selectedItems()) {
    const int index = indexOfTopLevelItem(item);
    if (first < 0 || index < first) first = index;
  }
  return first;
}

std::string CLDAPListView::SelectedDn() const {
  const int index = Selected();
  return index < 0 ? std::string() : Dn(index);
}

void CLDAPListView::ShowDetail() {
  const std::string dn = SelectedDn();
  if (!dn.empty() && on_detail) on_detail(dn);
}

}  // namespace nim::ombrin
