#pragma once
// The search bar of the main window, the results dialog and the location
// search dialog. The filters and the search itself are the document's.

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolBar>

#include "ldap_doc.h"

namespace nim::ombrin {

class CSearchBar : public QToolBar {
  Q_OBJECT

 public:
  CSearchBar(CLDAPDoc& doc, QWidget* parent = nullptr);

  // After a successful connect: the prompt, "<ALL>" and the naming
  // attributes, the first item and the first operator selected.
  void FillAttributes(const std::vector<std::string>& naming_attributes);
  void UpdateCommands();
  // Go (1010).
  void OnGo();

  QComboBox* attribute() const { return attribute_; }
  QComboBox* search_operator() const { return operator_; }
  QLineEdit* value() const { return value_; }
  QPushButton* go() const { return go_; }

 private:
  CLDAPDoc& doc_;
  QComboBox* attribute_;
  QComboBox* operator_;
  QLineEdit* value_;
  QPushButton* go_;
};

class CSearchResultDlg : public QDialog {
  Q_OBJECT

 public:
  CSearchResultDlg(const std::vector<std::string>& dns, int count, QWidget* parent = nullptr);
  std::string SelectedDn() const;
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_;
};

class CLocationSearchDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CLocationSearchDlg(QWidget* parent = nullptr);
  LocationQuery Query() const;

 private:
  QLineEdit* building_;
  QLineEdit* room_;
  QLineEdit* jack_;
};

// The document's dialogs, shown modally over the main window.
class QtResultChooser : public SearchResultChooser {
 public:
  explicit QtResultChooser(QWidget* parent) : parent_(parent) {}
  bool Choose(const std::vector<std::string>& dns, int count, std::string* chosen) override;

 private:
  QWidget* parent_;
};

class QtLocationDialogRunner : public LocationDialogRunner {
 public:
  explicit QtLocationDialogRunner(QWidget* parent) : parent_(parent) {}
  bool Run(LocationQuery* query) override;

 private:
  QWidget* parent_;
};

}  // namespace nim::ombrin
