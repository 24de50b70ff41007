/*
 * Shows an LDAP entry as a two-column table and turns the table back into an EntryForm for the
 * document. SetForm keeps a copy of the rows beside the table items, matched by index, and
 * ReadForm compares the two so that edited values alone replace the stored ones. The buttons reach
 * virtual handlers, where the detail dialog and the new-entry dialog pass the form to different
 * document calls. The class chooser and the two runners at the end open modal dialogs on the stack
 * and return once these close.
 */
#include "entry_dialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace nim::ombrin {
namespace {

constexpr int kAttributeRole = Qt::UserRole;
constexpr int kNameColumn = 0;
constexpr int kValueColumn = 1;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QString BinaryText(size_t bytes) { return QString("<binary value, %1 bytes>").arg(static_cast<qulonglong>(bytes)); }

}  // namespace

CDetailView::CDetailView(CLDAPDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  setWindowTitle(kCaption);
  table_ = new QTreeWidget(this);
  table_->setObjectName("attributes");
  table_->setColumnCount(2);
  table_->setHeaderLabels({tr("Attribute"), tr("Value")});
  table_->setRootIsDecorated(false);
  table_->setUniformRowHeights(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->header()->setStretchLastSection(false);
  // Only the value is edited, and only on a double-click.
  connect(table_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) {
            // Double-clicking the name column opens the value too, so names stay as they were set.
            // Binary rows lack the flag and ignore the click.
            if (item->flags() & Qt::ItemIsEditable) table_->editItem(item, kValueColumn);
          });

  delete_ = new QPushButton(tr("Delete"), this);
  save_ = new QPushButton(tr("Save"), this);
  close_ = new QPushButton(tr("Close"), this);
  repeat_ = new QCheckBox(tr("Repeat"), this);
  repeat_count_ = new QSpinBox(this);
  repeat_count_->setRange(0, 99999);
  // Push buttons in a QDialog are auto-default, so Enter pressed elsewhere in the dialog could
  // trigger one of them, a save or a delete included.
  save_->setAutoDefault(false);
  delete_->setAutoDefault(false);
  close_->setAutoDefault(false);
  connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(close_, &QPushButton::clicked, this, [this] { OnClose(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(repeat_);
  buttons->addWidget(repeat_count_);
  buttons->addStretch(1);
  buttons->addWidget(delete_);
  buttons->addWidget(save_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  resize(520, 420);
}

void CDetailView::FitColumns() {
  // Two equal columns filling the table beside its scroll bar.
  const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table_);
  // With 518 pixels inside the table and a 16 pixel scroll bar, each column gets (518 - 16 - 1) /
  // 2 = 250. A very narrow table still gets 40 each.
  const int width = std::max(40, (table_->contentsRect().width() - scroll_bar - 1) / 2);
  table_->header()->resizeSection(kNameColumn, width);
  table_->header()->resizeSection(kValueColumn, width);
}

void CDetailView::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FitColumns();
}

void CDetailView::SetForm(const EntryForm& form) {
  dn_ = form.dn;
  setWindowTitle(Q(form.caption.empty() ? std::string(kCaption) : form.caption));
  table_->clear();
  // The baseline for ReadForm: row i here belongs to table item i, so both are rebuilt together
  // and in the same order.
  rows_ = form.rows;
  for (const DetailRow& row : form.rows) {
    auto* item = new QTreeWidgetItem(table_);
    item->setText(kNameColumn, Q(row.name));
    item->setData(kNameColumn, kAttributeRole, Q(row.attribute));
    if (row.binary) {
      // Bytes that are not text never pass through a QString: the row shows
      // their size and cannot be edited.
      item->setText(kValueColumn, BinaryText(row.value.size()));
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    } else {
      item->setText(kValueColumn, Q(row.value));
      item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
  }
  if (table_->topLevelItemCount() > 0) {
    table_->setCurrentItem(table_->topLevelItem(0));
    table_->setFocus(Qt::OtherFocusReason);
  }
  FitColumns();
}

EntryForm CDetailView::ReadForm() const {
  EntryForm form;
  form.dn = dn_;
  form.caption = windowTitle().toStdString();
  for (int i = 0; i < table_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = table_->topLevelItem(i);
    // SetForm makes one item per stored row. An item past their end has no stored value to compare
    // with, so its texts and its attribute data make up the row.
    if (static_cast<size_t>(i) >= rows_.size()) {
      form.rows.push_back(PlainRow(item->text(kValueColumn).toStdString(), item->text(kNameColumn).toStdString(),
                                   item->data(kNameColumn, kAttributeRole).toString().toStdString()));
      continue;
    }
    DetailRow row = rows_[static_cast<size_t>(i)];
    // A value is taken from the display only when it was edited there:
    // binary rows keep their bytes, and untouched text keeps the bytes read.
    if (!row.binary) {
      const QString shown = item->text(kValueColumn);
      // Both sides go through the same conversion. A value that is not valid UTF-8 shows
      // replacement characters, and comparing with Q(row.value) still finds it unchanged, so those
      // characters are not written back.
      if (shown != Q(row.value)) row.value = shown.toStdString();
    }
    form.rows.push_back(std::move(row));
  }
  form.repeat = repeat_->isChecked();
  form.repeat_count = repeat_count_->value();
  return form;
}

CEntryDlg::CEntryDlg(CLDAPDoc& doc, QWidget* parent) : CDetailView(doc, parent) {
  setObjectName("entry_dialog");
  setModal(false);
}

void CEntryDlg::Fill(const std::string& dn) {
  if (dn.empty()) return;
  EntryForm form;
  doc_.ShowEntry(dn, &form);
  SetForm(form);
}

void CEntryDlg::ShowEntry(const std::string& dn) {
  if (dn.empty()) return;
  Fill(dn);
  // show() alone would leave a minimised window minimised, and raise() brings one already visible
  // to the front.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

// When the document refuses, the edits stay in the table and rows_ stays the baseline, so another
// Save sees the same changes.
void CEntryDlg::OnSave() {
  EntryForm form = ReadForm();
  if (doc_.SaveEntry(&form, false, {})) {
    // The rows as the directory now holds them: the next Save compares
    // with these.
    SetForm(form);
    return;
  }
  // A rename that went through gives the entry a new DN, on which the next
  // Save works.
  dn_ = form.dn;
}

void CEntryDlg::OnDelete() {
  // A copy of its own: deleting can move the list's selection and refill this dialog, yet the form
  // passed on stays the one that was confirmed.
  const EntryForm form = ReadForm();
  if (!doc_.ConfirmDetailDelete(form)) return;
  hide();
  doc_.DeleteFromDetail(form);
}

// The definition is held by reference and must outlive the dialog; the parent string is a copy.
CNewEntryDlg::CNewEntryDlg(CLDAPDoc& doc, const CLDAPObjDef& definition, std::string parent, QWidget* owner)
    : CDetailView(doc, owner), definition_(definition), parent_(std::move(parent)) {
  setObjectName("new_entry_dialog");
  setModal(true);
  delete_button()->hide();
  delete_button()->setEnabled(false);
  close_button()->setText(tr("Cancel"));
  SetForm(doc_.NewEntryForm(definition_, parent_));
}

void CNewEntryDlg::OnSave() {
  EntryForm form = ReadForm();
  // Closes on success alone; otherwise the typed values stay for another try.
  if (doc_.SaveNewEntry(&form, definition_, parent_)) accept();
}

CNewSelClassDlg::CNewSelClassDlg(const std::vector<std::string>& types, QWidget* parent) : QDialog(parent) {
  setObjectName("class_chooser");
  setWindowTitle(kCaption);
  list_ = new QTreeWidget(this);
  list_->setColumnCount(1);
  list_->setHeaderLabels({tr("Available Class")});
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  for (const std::string& type : types) new QTreeWidgetItem(list_, QStringList(Q(type)));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addWidget(buttons);
  resize(300, 320);
}

std::string CNewSelClassDlg::Chosen() const {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  return selected.isEmpty() ? std::string() : selected.first()->text(0).toStdString();
}

// Leaves *chosen untouched on Cancel. Ok without a selected row still returns true, with an empty
// string.
bool QtClassChooser::Choose(const std::vector<std::string>& types, std::string* chosen) {
  CNewSelClassDlg dialog(types, parent_);
  if (dialog.exec() != QDialog::Accepted) return false;
  *chosen = dialog.Chosen();
  return true;
}

void QtNewEntryRunner::Run(const CLDAPObjDef& definition, const std::string& parent) {
  CNewEntryDlg dialog(doc_, definition, parent, parent_);
  dialog.exec();
}

}  // namespace nim::ombrin
