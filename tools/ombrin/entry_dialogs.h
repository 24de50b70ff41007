#pragma once
// The entry dialogs: the detail dialog that shows and edits one entry, the
// new-entry dialog and the class chooser of the New command. They copy
// their widgets into an EntryForm and leave the work to the document.

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "ldap_doc.h"

namespace nim::ombrin {

// The table of attributes (name, value editable in place by a double-click),
// the buttons "Delete", "Save" and "Close" and the "Repeat" series.
class CDetailView : public QDialog {
  Q_OBJECT

 public:
  static constexpr char kCaption[] = "Detail Information";

  CDetailView(CLDAPDoc& doc, QWidget* parent);

  // Shows the form's caption and rows; the "Repeat" settings stay as they are.
  void SetForm(const EntryForm& form);
  // The DN, the rows as edited and the "Repeat" settings.
  EntryForm ReadForm() const;

  QTreeWidget* table() const { return table_; }
  QPushButton* delete_button() const { return delete_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* close_button() const { return close_; }
  QCheckBox* repeat() const { return repeat_; }
  QSpinBox* repeat_count() const { return repeat_count_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  virtual void OnSave() = 0;
  virtual void OnDelete() {}
  virtual void OnClose() = 0;

  CLDAPDoc& doc_;
  std::string dn_;

 private:
  void FitColumns();

  // The rows as last shown, with the values read from the entry.
  std::vector<DetailRow> rows_;
  QTreeWidget* table_;
  QPushButton* delete_;
  QPushButton* save_;
  QPushButton* close_;
  QCheckBox* repeat_;
  QSpinBox* repeat_count_;
};

// The detail dialog of the list view: modeless, hidden until Detail.
class CEntryDlg : public CDetailView {
  Q_OBJECT

 public:
  CEntryDlg(CLDAPDoc& doc, QWidget* parent);
  // Fills the dialog with the entry, shown or not.
  void Fill(const std::string& dn);
  // Fills it and brings it up, restored when it was minimised.
  void ShowEntry(const std::string& dn);

 protected:
  void OnSave() override;
  void OnDelete() override;
  void OnClose() override { hide(); }
};

// The dialog that creates an entry of a type below a parent.
class CNewEntryDlg : public CDetailView {
  Q_OBJECT

 public:
  CNewEntryDlg(CLDAPDoc& doc, const CLDAPObjDef& definition, std::string parent, QWidget* owner);

 protected:
  void OnSave() override;
  void OnClose() override { reject(); }

 private:
  const CLDAPObjDef& definition_;
  const std::string parent_;
};

// "Choose Class Of The Object": the types offered by the New command.
class CNewSelClassDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr char kCaption[] = "Choose Class Of The Object";
  CNewSelClassDlg(const std::vector<std::string>& types, QWidget* parent);
  // The selected type name; empty when no row is selected.
  std::string Chosen() const;
  QTreeWidget* list() const { return list_; }

 private:
  QTreeWidget* list_;
};

class QtClassChooser : public ClassChooser {
 public:
  explicit QtClassChooser(QWidget* parent) : parent_(parent) {}
  bool Choose(const std::vector<std::string>& types, std::string* chosen) override;

 private:
  QWidget* parent_;
};

class QtNewEntryRunner : public NewEntryDialogRunner {
 public:
  QtNewEntryRunner(CLDAPDoc& doc, QWidget* parent) : doc_(doc), parent_(parent) {}
  void Run(const CLDAPObjDef& definition, const std::string& parent) override;

 private:
  CLDAPDoc& doc_;
  QWidget* parent_;
};

}  // namespace nim::ombrin
