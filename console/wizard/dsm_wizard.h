#pragma once
// "DSM Wizard  -  Select DSM Type and Action" (dialog 1669): the widgets over
// CDSMWizardModel. Each command runs on the model and the dialog then shows
// the model again; the pages open modally on the wizard's entry list.

#include <QDialog>
#include <functional>
#include <map>

#include "dsm_wizard_model.h"
#include "qt_ports.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace nim::varnel {

class CDib;

class CDSMWizard : public QDialog, private WizardPages {
 public:
  static constexpr int kResourceId = 1669;

  CDSMWizard(DSMWizardPorts ports, QWidget* parent = nullptr, const CDib* picture = nullptr);

  // Runs a page modally; QDialog::exec by default. Tests answer in its place.
  std::function<int(QDialog&)> runDialog;

  // What the dialog does when it opens.
  void InitDialog();
  int exec() override;
  // Esc, the close box and Exit: closes only when the model agrees.
  void reject() override;

  CDSMWizardModel& model() { return model_; }
  QTreeWidget* list() const { return list_; }
  // The control standing for a resource id, null when there is none.
  QWidget* control(int id) const;
  // The note over the lists of what could not be loaded.
  QLabel* loadNote() const { return loadNote_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool RunPage(DSMKind kind, PageMode mode, const std::string& pageName) override;
  template <typename Command>
  void Run(Command command);
  // The list rebuilt from the model, then the controls.
  void Refresh();
  // The radio buttons and the command buttons.
  void RefreshControls();
  void SizeColumns();
  void OnSelectionChanged();

  void OnFinish();

  CDSMWizardModel model_;
  const CDib* picture_;
  QtFileChooser qtChooser_;
  SleepingClock sleepingClock_;
  std::map<int, QWidget*> controls_;
  std::map<DSMKind, QRadioButton*> radios_;
  QTreeWidget* list_;
  QLabel* loadNote_;
  bool refreshing_ = false;
};

}  // namespace nim::varnel
