#include "gui_thread_prompt.h"

#include <QApplication>
#include <QDialog>
#include <QThread>

namespace nim::varnel {

PromptAnswer GuiThreadPrompt::Show(const std::string& text, const std::string& caption, PromptButtons buttons,
                                   PromptIcon icon) {
  QObject* context = context_.data();
  if (context && QThread::currentThread() == context->thread()) return inner_.Show(text, caption, buttons, icon);
  if (context) {
    UserPrompt* inner = &inner_;
    QMetaObject::invokeMethod(
        context, [inner, text, caption, buttons, icon] { inner->Show(text, caption, buttons, icon); },
        Qt::QueuedConnection);
  }
  return buttons == PromptButtons::kYesNo || buttons == PromptButtons::kYesNoCancel ? PromptAnswer::kYes
                                                                                    : PromptAnswer::kOk;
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
