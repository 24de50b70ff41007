#pragma once
// "Configuration Editor": the widgets over the editor's model. Every
// command pulls the edited text into the model, runs the model's command
// and shows the model again.

#include <QDialog>
#include <map>
#include <memory>
#include <string>

#include "admin_interfaces.h"
#include "config_editor_model.h"
#include "dsm_migration.h"
#include "ports.h"
#include "rights.h"
#include "settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QRadioButton;

namespace nim::varnel {

// The Secure Key Editor and the New Configuration dialog as the editor
// runs them.
class QtSecureKeyEditor : public SecureKeyEditor {
 public:
  QtSecureKeyEditor(UserPrompt& prompt, QWidget* parent) : prompt_(prompt), parent_(parent) {}
  bool Run(SecureKeyRequest& request) override;

 private:
  UserPrompt& prompt_;
  QWidget* parent_;
};

class QtNewConfigNamer : public NewConfigNamer {
 public:
  QtNewConfigNamer(UserPrompt& prompt, QWidget* parent) : prompt_(prompt), parent_(parent) {}
  bool Ask(const std::vector<std::string>& namesInUse, std::string* name) override;

 private:
  UserPrompt& prompt_;
  QWidget* parent_;
};

// "Migrate In": the window shown while the active DSMs are stopped.
class CMigrateInDlg : public QDialog {
 public:
  static constexpr int kResourceId = 1684;
  explicit CMigrateInDlg(QWidget* owner);
};

class CConfigEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 135;
  // The rights of Migrate In and Migrate Out.
  static constexpr const char* kMigrateInRight = "CFG.IMPORT";
  static constexpr const char* kMigrateOutRight = "CFG.EXPORT";
  CConfigEditorDlg(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, FileChooser& chooser,
                   QWidget* parent = nullptr, const std::string& settingsPath = SettingsFilePath());

  // The listed class, set before the dialog runs: 0 engines, 1 DSMs.
  int deviceClass = 1;
  // Replaced by tests; by default the Qt dialogs.
  SecureKeyEditor* keyEditor;
  NewConfigNamer* namer;
  const CSecurityRights* rights = &CSecurityRights::Instance();

  // Migrate In and Out; the two buttons stay disabled until `ports.root`
  // is set.
  struct MigrationHooks {
    MigrationPorts ports;
    // The DSMs that run, for the stop before Migrate In.
    std::function<Nim::DeviceMgr_ptr()> deviceMgr;
    // The main view's stop of one DSM; false when it did not stop.
    std::function<bool(Nim::DSInfo&)> stopDsm;
    // The main view's refresh of its DSM list.
    std::function<void()> refreshView;
  } migration;

  // What the dialog does when it opens: list the class and apply the rights.
  void InitDialog();
  int exec() override;
  void accept() override;
  void reject() override;

  CConfigEditorModel& model() { return model_; }
  // The control standing for a resource id, null when there is none.
  QWidget* control(int id) const;
  // The note over the lists of what could not be loaded.
  QLabel* loadNote() const { return loadNote_; }
  QPlainTextEdit* detailsEdit() const { return details_; }
  QListWidget* configList() const { return configs_; }
  QListWidget* securedList() const { return secured_; }
  QLineEdit* findEdit() const { return find_; }

  void OnFind();
  void OnFindAgain();
  void OnMigrateIn();
  void OnMigrateOut();
  // Stops every DSM ListActiveDS reports as not null; false, after its
  // box, when one did not stop or the list could not be had.
  bool StopActiveDSMs();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  template <typename Command>
  void Run(Command command);
  void Pull();
  void Refresh();
  void FindFrom(long from);
  void OnDetailsChanged();

  CConfigEditorModel model_;
  UserPrompt& prompt_;
  FileChooser& chooser_;
  QtSecureKeyEditor qtKeyEditor_;
  QtNewConfigNamer qtNamer_;
  std::map<int, QWidget*> controls_;
  QRadioButton* seRadio_;
  QRadioButton* dsRadio_;
  QListWidget* configs_;
  QPlainTextEdit* details_;
  QLabel* loadNote_;
  QLineEdit* find_;
  QCheckBox* caseSensitive_;
  QCheckBox* expand_;
  QListWidget* secured_;
  long findPos_ = 0;
  bool refreshing_ = false;
  // The details as last shown or accepted: an edit that would take them
  // past their limit is undone to this, never cut.
  QString acceptedDetails_;
  // The most characters the shown configuration may hold: the editor's
  // limit, or the length of a stored text already past it.
  int detailsLimit_ = static_cast<int>(kMaxDetailsLength);
};

}  // namespace nim::varnel
