#pragma once
// The service's relayed failure texts, in one box that is not modal: the
// first text opens it, every later one joins it while it stays open, so a
// burst of texts never stacks boxes and the window stays usable. The cost
// of a text is bounded however it comes: a long text is cut with a mark,
// arrivals are gathered and shown together at most every kBatchInterval,
// and the box keeps the newest kMaxTexts, in arrival order.

#include <QDialog>
#include <QTimer>
#include <deque>
#include <string>
#include <vector>

#include "service_cb.h"

class QPlainTextEdit;

namespace nim::varnel {

class CRelayMessagesDlg : public QDialog {
 public:
  static constexpr const char* kCaption = "Remote Failure!";
  // The most texts the box keeps; older ones leave first.
  static constexpr int kMaxTexts = 1000;
  // The longest text shown whole, in bytes; a longer one keeps its head
  // (BoundRelayedText).
  static constexpr size_t kMaxTextBytes = kRelayTextLimit;
  static constexpr int kBatchIntervalMs = 200;

  explicit CRelayMessagesDlg(QWidget* parent);
  // Queues the text; the box shows it (and comes up) with the next batch.
  void Add(const std::string& text);
  // Shows the queued texts now.
  void Flush();
  // The texts the box shows, oldest first.
  std::vector<std::string> Texts() const;
  QPlainTextEdit* textBox() const { return box_; }
  // True once the operator closed the box: later texts go to a fresh one.
  bool closed() const { return closed_; }
  void done(int result) override;

 private:
  QPlainTextEdit* box_;
  QTimer batch_;
  std::deque<std::string> pending_;
  size_t leftOut_ = 0;  // queued texts dropped for newer ones since the last batch
  bool closed_ = false;
};

}  // namespace nim::varnel
