#pragma once
// CAdminSheet: the tabbed administration sheet the main view embeds, with
// the sync-engine, DSM, trigger-agent and agent list pages in that order; and the three
// functions that make a sheet a child window and fit it onto a placeholder.

#include <QTabWidget>
#include <array>
#include <functional>

namespace nim::varnel {

class CAdminSheet : public QTabWidget {
 public:
  static constexpr const char* kCaption = "GW Administraion";
  static constexpr const char* kPageCaptions[4] = {"Synchronization Engines", "DataStore Managers", "   RIRuriz   ",
                                                   "ZQM Agent"};

  // `pages` are the sync-engine page, the DSM page, the trigger-agent page
  // and the agent list page; a null page is shown as an empty one.
  // `firstPage` is selected.
  CAdminSheet(QWidget* parent, int firstPage, std::array<QWidget*, 4> pages = {});

  // F1 anywhere in the sheet asks for help.
  std::function<void()> onHelp;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// Makes the sheet a child of `parent` (visible, Tab moving between the
// sheet's controls and the parent's); false without a parent or sheet.
bool CreateChildSheet(QWidget* parent, QTabWidget* sheet);

// Moves and sizes the sheet to the rectangle (the parent's coordinates),
// creates every page on the way and leaves the active page active; false
// when there is nothing to place.
bool PlaceSheetInRect(QWidget* parent, QTabWidget* sheet, int left, int top, int right, int bottom);

// Places the sheet on the child of `parent` whose "controlId" is
// `controlId`; without such a control nothing moves.
void PlaceSheetOnControl(QWidget* parent, QTabWidget* sheet, int controlId);

}  // namespace nim::varnel
