#include "search_dialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "search_filter.h"
#include "text/ascii_case.h"

namespace nim::ombrin {

CSearchBar::CSearchBar(CLDAPDoc& doc, QWidget* parent) : QToolBar(tr("Search"), parent), doc_(doc) {
  setObjectName("searchbar");
  attribute_ = new QComboBox(this);
  attribute_->setObjectName("attribute");
  attribute_->setEditable(true);
  attribute_->setInsertPolicy(QComboBox::NoInsert);
  attribute_->setMinimumContentsLength(24);
  attribute_->addItem(kAttributePrompt);
  attribute_->addItem(kAllAttributes);
  operator_ = new QComboBox(this);
  operator_->setObjectName("operator");
  for (const char* name : kOperatorNames) operator_->addItem(name);
  value_ = new QLineEdit(this);
  value_->setObjectName("value");
  value_->setMinimumWidth(120);
  go_ = new QPushButton(tr("Go"), this);
  go_->setObjectName("go");
  go_->setDefault(true);
  addWidget(attribute_);
  addWidget(operator_);
  addWidget(new QLabel(tr(" Search String: "), this));
  addWidget(value_);
  addWidget(go_);
  connect(go_, &QPushButton::clicked, this, &CSearchBar::OnGo);
  connect(value_, &QLineEdit::returnPressed, this, [this] {
    if (go_->isEnabled()) OnGo();
  });
  UpdateCommands();
}

void CSearchBar::FillAttributes(const std::vector<std::string>& naming_attributes) {
  attribute_->clear();
  attribute_->addItem(kAttributePrompt);
  attribute_->addItem(kAllAttributes);
  for (const std::string& name : naming_attributes) attribute_->addItem(QString::fromStdString(name));
  attribute_->setCurrentIndex(0);
  operator_->setCurrentIndex(0);
}

void CSearchBar::UpdateCommands() { go_->setEnabled(doc_.IsCommandEnabled(kCommandGo)); }

void CSearchBar::OnGo() {
  doc_.OnGo(attribute_->currentText().toStdString(), operator_->currentIndex(), value_->text().toStdString());
}

CSearchResultDlg::CSearchResultDlg(const std::vector<std::string>& dns, int count, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(tr("Search Results"));
  list_ = new QListWidget(this);
  list_->setObjectName("results");
  // Sorted as a sorted list box sorts: letter case aside.
  std::vector<std::string> sorted = dns;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return text::ICompare(a, b) < 0; });
  for (const std::string& dn : sorted) list_->addItem(QString::fromStdString(dn));
  if (list_->count() > 0) list_->setCurrentRow(0);
  auto* found = new QLabel(QString::number(count), this);
  found->setObjectName("count");
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* go_to = buttons->addButton(tr("Go To"), QDialogButtonBox::AcceptRole);
  go_to->setObjectName("goto");
  go_to->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

  auto* count_row = new QHBoxLayout;
  count_row->addWidget(found);
  count_row->addWidget(new QLabel(tr("Entries Found"), this));
  count_row->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addLayout(count_row);
  layout->addWidget(buttons);
  resize(480, 320);
}

std::string CSearchResultDlg::SelectedDn() const {
  const QListWidgetItem* item = list_->currentItem();
  return item ? item->text().toStdString() : std::string();
}

CLocationSearchDlg::CLocationSearchDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Search For A Student"));
  building_ = new QLineEdit(this);
  building_->setObjectName("building");
  room_ = new QLineEdit(this);
  room_->setObjectName("room");
  jack_ = new QLineEdit(this);
  jack_->setObjectName("jack");
  auto* form = new QFormLayout;
  form->addRow(tr("Building:"), building_);
  form->addRow(tr("Room:"), room_);
  form->addRow(tr("Jack:"), jack_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

LocationQuery CLocationSearchDlg::Query() const {
  return {building_->text().toStdString(), room_->text().toStdString(), jack_->text().toStdString()};
}

bool QtResultChooser::Choose(const std::vector<std::string>& dns, int count, std::string* chosen) {
  CSearchResultDlg dialog(dns, count, parent_);
  if (dialog.exec() != QDialog::Accepted) return false;
  *chosen = dialog.SelectedDn();
  return !chosen->empty();
}

bool QtLocationDialogRunner::Run(LocationQuery* query) {
  CLocationSearchDlg dialog(parent_);
  if (dialog.exec() != QDialog::Accepted) return false;
  *query = dialog.Query();
  return true;
}

}  // namespace nim::ombrin
