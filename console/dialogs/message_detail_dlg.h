#pragma once
// "Message Detail": one log entry, or a whole log file, in a large text view
// with a search. In full mode a loader thread reads the file by lines and
// hands the text to the GUI thread by queued calls; "Close" stays disabled
// until the file is in. Closing by Esc or the close box stops the loader and
// waits for it, so it never touches the dialog afterwards.

#include <QDialog>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "thread/worker_thread.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

namespace nim::varnel {

class CRichEditEx;

class CMessageDetailDlg : public QDialog {
 public:
  static constexpr int kResourceId = 218;
  static constexpr int kViewId = 1711;
  static constexpr int kLoadingLabelId = 1670;
  static constexpr int kFindId = 1708;
  static constexpr int kFindNextId = 1028;
  static constexpr int kSearchTextId = 1707;
  static constexpr int kCaseId = 1181;
  static constexpr int kHighlightId = 1710;
  static constexpr int kCloseId = 2;

  explicit CMessageDetailDlg(QWidget* parent = nullptr);
  ~CMessageDetailDlg() override;

  // Set by the caller before the dialog runs: the message itself (single
  // entry) or the path of the log file (full mode), and what follows the
  // title.
  std::string content;
  bool singleEntry = true;
  std::string titleSuffix;
  // The most text handed to the view in one queued call, and a pause after
  // each hand-over (tests slow the loader down with it).
  size_t pieceChars = 1 << 20;
  std::chrono::milliseconds pieceDelay{0};
  // The full view's bounds, those of the log list's loads: the file is read
  // in pieces of readBytes; a line keeps its first lineBytes and its last
  // tailBytes with " [...] " between; only the newest totalBytes of the file
  // are shown, from the first line that starts in them.
  size_t readBytes = 64 * 1024;
  size_t lineBytes = 1024 * 1024;
  size_t tailBytes = 4 * 1024;
  size_t totalBytes = 64 * 1024 * 1024;
  // Leads the view when the older part of the file was left out.
  static constexpr const char* kOlderLeftOut = "[... the older part of the log is not shown ...]\n";

  // What the dialog does when it first shows; also run by exec().
  void InitDialog();
  int exec() override;
  void reject() override;

  void OnFind();
  void OnFindNext();

  QWidget* control(int id) const;
  CRichEditEx* view() const { return view_; }
  // The "Text" popup while it is open, else null.
  QMenu* contextMenu() const;
  // True from the start of a full-mode load until its end or a stop.
  bool loading() const { return loading_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void StartLoader();
  void LoadFile(const std::string& path);
  // GUI thread: the steps of a load, posted by the loader.
  void OnLoadStarted();
  void OnPiece(const QString& text);
  void OnLoadFinished();
  void StopLoader();
  void Search(bool fromStart);
  void SetWaitCursor(bool on);

  std::map<int, QWidget*> controls_;
  CRichEditEx* view_;
  QPushButton* close_;
  QCheckBox* highlight_;
  QLineEdit* searchText_;
  QCheckBox* caseSensitive_;
  QLabel* loadingLabel_;
  QMenu* menu_;
  bool initialised_ = false;
  bool loading_ = false;
  bool waitCursor_ = false;

  // lock_ guards handedOver_: a piece posted and not yet taken in. The
  // loader posts the next piece only after the GUI took the last, so the
  // event queue holds at most one piece and a stop is seen at once.
  std::mutex lock_;
  std::condition_variable taken_;
  bool handedOver_ = false;
  // Set on the GUI thread once the loader is stopped: pieces still queued
  // for the dialog are then dropped.
  bool stopped_ = false;
  std::unique_ptr<nim::thread::WorkerThread> loader_;
};

}  // namespace nim::varnel
