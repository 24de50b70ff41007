/*
 * Fills, paints and reads back a table of text rows whose first column carries a state image.
 * StateImages builds its icons through StateIcon and Paint; SetRowImage picks one by index and
 * stores that index in the cell, where Image finds it again. SetColumns empties the whole model,
 * so it has to run before SetRows, or the rows are lost.
 */
#include "report_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

namespace nim::varnel {
namespace {

// Keeps the image index beside the icon, since an index cannot be read back out of a QIcon.
constexpr int kImageRole = Qt::UserRole + 1;

QIcon Paint(QColor fill, QColor rim, bool cross) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(rim, 1.2));
  p.setBrush(fill);
  p.drawEllipse(QRectF(2, 2, 12, 12));
  if (cross) {
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
    p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
  }
  return QIcon(pixmap);
}

}  // namespace

QIcon StateIcon(int resourceId) {
  switch (resourceId) {
    case 149: return Paint(QColor(160, 160, 160), QColor(100, 100, 100), false);  // offline
    case 147: return Paint(QColor(240, 200, 40), QColor(150, 120, 0), false);     // in transition
    case 148: return Paint(QColor(210, 40, 40), QColor(120, 0, 0), true);         // error
    case 146: return Paint(QColor(40, 180, 60), QColor(0, 100, 20), false);       // active or running
    default: return QIcon();
  }
}

const std::vector<QIcon>& StateImages() {
  // Built on the first call and not at load time, because a QPixmap needs the application object
  // to exist. The order sets the image index: image 3 is resource 146.
  static const std::vector<QIcon> images = {StateIcon(149), StateIcon(147), StateIcon(148), StateIcon(146)};
  return images;
}

ReportList::ReportList(int controlId, bool multiple, QWidget* parent) : QTreeView(parent) {
  setProperty("controlId", controlId);
  model_ = new QStandardItemModel(this);
  setModel(model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setIconSize(QSize(16, 16));
  header()->setSectionsClickable(false);
  header()->setStretchLastSection(false);
}

void ReportList::SetColumns(const std::vector<ListColumn>& columns) {
  model_->clear();
  QStringList titles;
  for (const ListColumn& c : columns) titles << c.title;
  model_->setHorizontalHeaderLabels(titles);
  const QFontMetrics metrics(font());
  for (size_t i = 0; i < columns.size(); ++i) {
    // Room for the cell's margins (and the image in column 0) beside the text.
    const int extra = i == 0 ? 16 + 12 : 12;
    // A sample 100 pixels wide gives 128 in column 0 and 112 in any other column.
    setColumnWidth(static_cast<int>(i), metrics.horizontalAdvance(columns[i].sample) + extra);
  }
}

void ReportList::SetRows(const std::vector<std::vector<std::string>>& texts, const std::vector<int>& images) {
  model_->removeRows(0, model_->rowCount());
  for (size_t r = 0; r < texts.size(); ++r) {
    QList<QStandardItem*> cells;
    for (const std::string& text : texts[r]) cells << new QStandardItem(QString::fromStdString(text));
    model_->appendRow(cells);
    // A row without an entry in images gets image 0. The row has to be appended first, as
    // SetRowImage looks its item up in the model.
    SetRowImage(r < images.size() ? images[r] : 0, static_cast<int>(r));
  }
}

void ReportList::SetRowImage(int image, int row) {
  QStandardItem* item = model_->item(row, 0);
  if (!item) return;
  const auto& images = StateImages();
  // An index outside the four images is still stored, so Image returns it, but the cell shows no
  // icon.
  item->setData(image, kImageRole);
  item->setIcon(image >= 0 && image < static_cast<int>(images.size()) ? images[image] : QIcon());
}

int ReportList::RowCount() const { return model_->rowCount(); }

std::string ReportList::Text(int row, int column) const {
  QStandardItem* item = model_->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

int ReportList::Image(int row) const {
  QStandardItem* item = model_->item(row, 0);
  return item ? item->data(kImageRole).toInt() : -1;
}

std::vector<int> ReportList::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  // The selection model promises no row order; clicks on row 5 and then 2 come back as 2, 5.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ReportList::SelectRows(const std::vector<int>& rows) {
  selectionModel()->clearSelection();
  for (int row : rows) {
    const QModelIndex index = model_->index(row, 0);
    // Rows that do not exist are passed over, and an empty list just clears the selection.
    if (!index.isValid()) continue;
    selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Scrolling follows each valid row in turn, so the last one ends up in view.
    scrollTo(index);
  }
}

}  // namespace nim::varnel
