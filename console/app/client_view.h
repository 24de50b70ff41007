#pragma once
// The main view as far as the start-up needs it: the placeholder 1105 with
// the administration sheet fitted onto it, the Loading window closed once
// the view is up, and the frame's commands received. The tools those
// commands open are not part of the console yet; the view records them.

#include <QWidget>
#include <functional>
#include <vector>

#include "main_frame.h"

namespace nim::varnel {

class CAdminSheet;

class CGWClientView : public QWidget, public FrameCommandTarget {
 public:
  static constexpr int kSheetPlaceholder = 1105;
  explicit CGWClientView(QWidget* parent = nullptr);

  void OnFrameCommand(int command) override;
  // At start (when first shown) and after File, "Restart": the sheet is
  // made once; the Loading window is closed.
  void OnInitialUpdate();

  // The Loading window's close.
  std::function<void()> onLoaded;
  std::function<void()> onHelp;

  CAdminSheet* sheet() const { return sheet_; }
  const std::vector<int>& commands() const { return commands_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* placeholder_;
  CAdminSheet* sheet_ = nullptr;
  bool shown_ = false;
  std::vector<int> commands_;
};

}  // namespace nim::varnel
