#include "gui_thread_prompt.h"

#include "remote_call.h"

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <mutex>
#include <vector>

namespace nim::varnel {

// The gathered boxes of every gathering prompt of the process: one open at
// a time, whichever worker or prompt sent it. `lock` guards the rest.
struct GuiThreadPrompt::Gathered {
  struct Box {
    UserPrompt* inner;
    std::string text;
    std::string caption;
    PromptIcon icon;
  };
  std::mutex lock;
  std::vector<Box> boxes;
  bool scheduled = false;  // a drain is queued
  bool showing = false;    // a drain's box is open

  static std::shared_ptr<Gathered> Process() {
    static const std::shared_ptr<Gathered> process = std::make_shared<Gathered>();
    return process;
  }

  // On the GUI thread: shows what was gathered, one box at a time, until
  // nothing is left; the texts of one prompt that came in a row share a box.
  static void Drain(const std::shared_ptr<Gathered>& self) {
    for (;;) {
      std::vector<Box> taken;
      {
        std::lock_guard<std::mutex> hold(self->lock);
        self->scheduled = false;
        if (self->boxes.empty() || self->showing) return;
        size_t n = 0;
        while (n < self->boxes.size() && self->boxes[n].inner == self->boxes.front().inner) ++n;
        taken.assign(self->boxes.begin(), self->boxes.begin() + static_cast<long>(n));
        self->boxes.erase(self->boxes.begin(), self->boxes.begin() + static_cast<long>(n));
        self->showing = true;
      }
      std::string text;
      size_t listed = 0;
      for (const Box& box : taken) {
        if (listed == kMaxGathered) break;
        if (listed > 0) text += "\n\n";
        text += box.text;
        ++listed;
      }
      if (taken.size() > listed) text += "\n\n(" + std::to_string(taken.size() - listed) + " more not listed.)";
      taken.front().inner->Show(text, taken.front().caption, PromptButtons::kOk, taken.front().icon);
      std::lock_guard<std::mutex> hold(self->lock);
      self->showing = false;
    }
  }
};

GuiThreadPrompt::GuiThreadPrompt(UserPrompt& inner, QObject* context, bool gather)
    : inner_(inner), context_(context), gathered_(gather ? Gathered::Process() : nullptr) {}

PromptAnswer GuiThreadPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                                   PromptIcon icon) {
  QObject* context = context_.data();
  if (context && QThread::currentThread() == context->thread()) return inner_.Show(text, caption, buttons, icon);
  // A worker does not wait for the operator (the window's thread may be
  // waiting for the worker), so a question is not asked: it gets the answer
  // that changes nothing, and the operator is told what was not asked.
  const bool question = buttons != PromptButtons::kOk;
  const PromptAnswer refusal = buttons == PromptButtons::kYesNo ? PromptAnswer::kNo : PromptAnswer::kCancel;
  if (context) {
    UserPrompt* inner = &inner_;
    const std::string shown = question ? text + kNotAskedNote + (refusal == PromptAnswer::kNo ? "No.)" : "Cancel.)")
                                       : text;
    if (gathered_) {
      std::shared_ptr<Gathered> gathered = gathered_;
      std::lock_guard<std::mutex> hold(gathered->lock);
      gathered->boxes.push_back({inner, shown, caption, icon});
      // An open box takes the text after it closes; otherwise one drain.
      if (!gathered->scheduled && !gathered->showing) {
        gathered->scheduled = true;
        QMetaObject::invokeMethod(
            context, [gathered] { Gathered::Drain(gathered); }, Qt::QueuedConnection);
      }
    } else {
      QMetaObject::invokeMethod(
          context, [inner, shown, caption, icon] { inner->Show(shown, caption, PromptButtons::kOk, icon); },
          Qt::QueuedConnection);
    }
  }
  return question ? refusal : PromptAnswer::kOk;
}

PromptAnswer ArrowCursorPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                                     PromptIcon icon) {
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  const PromptAnswer answer = inner_.Show(text, caption, buttons, icon);
  QApplication::restoreOverrideCursor();
  return answer;
}

int RunModalDialog(QDialog& dialog, const std::function<int(QDialog&)>& runDialog) {
  if (QuitRequested()) return QDialog::Rejected;
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int result = runDialog ? runDialog(dialog) : dialog.exec();
  QApplication::restoreOverrideCursor();
  return result;
}

}  // namespace nim::varnel
