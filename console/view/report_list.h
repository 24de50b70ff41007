#pragma once
// The report-style lists of the two pages: a QTreeView over a standard item
// model, full-row selection, columns as wide as their sample texts, and the
// four state images (icons 149, 147, 148, 146).

#include <QIcon>
#include <QStandardItemModel>
#include <QTreeView>
#include <string>
#include <vector>

namespace nim::varnel {

struct ListColumn {
  const char* title;
  QString sample;  // measured in the list's font for the column's width
};

// Image 0 offline, 1 in transition, 2 error, 3 active or running.
const std::vector<QIcon>& StateImages();
// The icon of a resource number: 149, 147, 148 or 146; a null icon otherwise.
QIcon StateIcon(int resourceId);

class ReportList : public QTreeView {
 public:
  // `multiple`: extended (Ctrl) selection; otherwise one row.
  ReportList(int controlId, bool multiple, QWidget* parent = nullptr);

  // Every column deleted, then these inserted.
  void SetColumns(const std::vector<ListColumn>& columns);
  // Rows of texts (one per column) with the image of column 0.
  void SetRows(const std::vector<std::vector<std::string>>& texts, const std::vector<int>& images);
  void SetRowImage(int image, int row);

  int RowCount() const;
  std::string Text(int row, int column) const;
  int Image(int row) const;
  std::vector<int> SelectedRows() const;
  void SelectRows(const std::vector<int>& rows);

  QStandardItemModel* items() const { return model_; }

 private:
  QStandardItemModel* model_;
};

}  // namespace nim::varnel
