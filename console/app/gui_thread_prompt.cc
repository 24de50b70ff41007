#include "gui_thread_prompt.h"

#include <QApplication>
#include <QDialog>
#include <QThread>

namespace nim::varnel {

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
    QMetaObject::invokeMethod(
        context, [inner, shown, caption, icon] { inner->Show(shown, caption, PromptButtons::kOk, icon); },
        Qt::QueuedConnection);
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
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int result = runDialog ? runDialog(dialog) : dialog.exec();
  QApplication::restoreOverrideCursor();
  return result;
}

}  // namespace nim::varnel
