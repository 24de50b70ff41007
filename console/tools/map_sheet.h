#pragma once
// The Maps tool: the sheet "Mapping" with its one page "Maps", the editor of
// map definition files. The page binds the map manager when it opens, so an
// operator learns early when it cannot be reached; it calls no operation of
// it.

#include <QDialog>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "admin_interfaces.h"
#include "map_file.h"
#include "ports.h"
#include "rights.h"
#include "settings.h"

class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace nim::varnel {

class CMapPage : public QWidget {
 public:
  static constexpr int kResourceId = 138;
  static constexpr int kTextId = 1078;
  static constexpr int kFileNameId = 1082;
  static constexpr int kOpenId = 1080;
  static constexpr int kSaveId = 1079;
  static constexpr int kSaveAsId = 1081;

  CMapPage(UserPrompt& prompt, FileChooser& chooser, QWidget* parent = nullptr,
           const std::string& settingsPath = SettingsFilePath(), const std::string& defaultMapsFolder = std::string());

  const CSecurityRights* rights = &CSecurityRights::Instance();
  // The map manager of the console's session (lent); by default
  // COrbSession::GetMapMgr.
  std::function<Nim::MapMgr_ptr()> bindMapMgr;

  // Binds the map manager and applies the rights "MAPS.MAPPING".
  void InitDialog();
  void OnOpen();
  void OnSave();
  void OnSaveAs();

  QWidget* control(int id) const;
  CMapEditor& editor() { return editor_; }
  bool mapMgrBound() const { return !CORBA::is_nil(mapMgr_); }
  QPlainTextEdit* textEdit() const { return text_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The editor's text into the model, and back into the widgets.
  void Pull();
  void Show();

  CMapEditor editor_;
  UserPrompt& prompt_;
  std::map<int, QWidget*> controls_;
  QPlainTextEdit* text_;
  QLineEdit* fileName_;
  Nim::MapMgr_ptr mapMgr_ = Nim::MapMgr::_nil();
  // A file that is not UTF-8 is shown and written back byte for byte as
  // Latin-1, so a save never changes what the operator did not edit.
  bool latin1_ = false;
  bool initialised_ = false;
};

class CMapSheet : public QDialog {
 public:
  CMapSheet(const std::string& caption, QWidget* parent = nullptr, int firstPage = 0);
  // Adds a page; the sheet owns it.
  void AddPage(QWidget* page, const QString& title);
  QTabWidget* tabs() const { return tabs_; }

 private:
  QTabWidget* tabs_;
  int firstPage_;
};

}  // namespace nim::varnel
