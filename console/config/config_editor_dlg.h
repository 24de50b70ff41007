#pragma once
// "Configuration Editor": the widgets over the editor's model. Every
// command pulls the edited text into the model, runs the model's command
// and shows the model again.

#include <QDialog>
#include <map>
#include <memory>
#include <string>

#include "config_editor_model.h"
#include "ports.h"
#include "rights.h"
#include "settings.h"

class QCheckBox;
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

class CConfigEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 135;
  CConfigEditorDlg(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, FileChooser& chooser,
                   QWidget* parent = nullptr, const std::string& settingsPath = SettingsFilePath());

  // The listed class, set before the dialog runs: 0 engines, 1 DSMs.
  int deviceClass = 1;
  // Replaced by tests; by default the Qt dialogs.
  SecureKeyEditor* keyEditor;
  NewConfigNamer* namer;
  const CSecurityRights* rights = &CSecurityRights::Instance();

  // What the dialog does when it opens: list the class and apply the rights.
  void InitDialog();
  int exec() override;
  void accept() override;
  void reject() override;

  CConfigEditorModel& model() { return model_; }
  // The control standing for a resource id, null when there is none.
  QWidget* control(int id) const;
  QPlainTextEdit* detailsEdit() const { return details_; }
  QListWidget* configList() const { return configs_; }
  QListWidget* securedList() const { return secured_; }
  QLineEdit* findEdit() const { return find_; }

  void OnFind();
  void OnFindAgain();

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
  QLineEdit* find_;
  QCheckBox* caseSensitive_;
  QCheckBox* expand_;
  QListWidget* secured_;
  long findPos_ = 0;
  bool refreshing_ = false;
};

}  // namespace nim::varnel
