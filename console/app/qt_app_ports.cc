/*
 * Answers the start-up's ports with Qt. Pictures are read once from the built-in resources and
 * then looked up by number, while the pause and the Loading and splash windows run the event loop
 * without user input, so they can paint although their caller blocks. The login box is modal and
 * hands its fields back only when accepted.
 */
#include "qt_app_ports.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <map>

#include "wait_cursor_scope.h"

// Kept outside the namespace: Q_INIT_RESOURCE declares the function it calls where it is expanded,
// and inside nim::varnel that name would not link.
static void InitConsoleResources() { Q_INIT_RESOURCE(varnel); }

namespace nim::varnel {

const CDib& ConsoleBitmap(int id) {
  static std::map<int, CDib>* bitmaps = [] {
    InitConsoleResources();
    auto* loaded = new std::map<int, CDib>;
    for (const auto& [number, path] : std::map<int, const char*>{
             {170, ":/varnel/bitmap/170"}, {128, ":/varnel/bitmap/128"}, {168, ":/varnel/bitmap/168"}, {1670, ":/varnel/bitmap/1670"}, {1632, ":/varnel/icon/1632"}}) {
      QFile file(path);
      // The entry is made only once the file has opened, so an unreadable picture is looked up
      // like an unknown number and gives the empty bitmap.
      if (file.open(QIODevice::ReadOnly)) (*loaded)[number].LoadFile(file.readAll().toStdString());
    }
    return loaded;
  }();
  static const CDib empty;
  auto it = bitmaps->find(id);
  return it == bitmaps->end() ? empty : it->second;
}

void GuiClock::Pause(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // Keeps the loop from spinning when no events wait; the pause may overrun by about one round.
    QThread::msleep(10);
  }
}

bool QtLoginDialog::Run(LoginForm* form) {
  CLoginDlg dialog(&ConsoleBitmap(1632));
  dialog.host = form->host;
  dialog.userName = form->userName;
  dialog.password = form->password;
  if (dialog.exec() != QDialog::Accepted) return false;
  form->host = dialog.host;
  form->userName = dialog.userName;
  form->password = dialog.password;
  return true;
}

QtStartupWindows::~QtStartupWindows() { delete loading_.data(); }

void QtStartupWindows::OpenLoading() {
  delete loading_.data();
  loading_ = new CLoadingDlg;
  loading_->show();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtStartupWindows::CloseLoading() {
  delete loading_.data();
  loading_ = nullptr;
}

void QtStartupWindows::ShowSplash(Clock& clock, std::chrono::milliseconds shown) {
  CSplashDlg splash(&ConsoleBitmap(170));
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  clock.Pause(shown);
}

void QtStartupWindows::SetWaitCursor(bool on) { ShowAppWaitCursor(on); }

}  // namespace nim::varnel
