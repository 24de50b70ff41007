#include "call_waiter.h"

#include <cstdlib>
#include <cstring>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "call_wait_dlg.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

bool Marked(const QObject* object) { return object && object->property(kQuitsConsole).toBool(); }

// Holds back the operator's input everywhere but in the box while a call
// runs, and hears the Quit.
class InputHold : public QObject {
 public:
  InputHold(QWidget* box, std::function<void()> onStop, std::function<void()> onQuit)
      : box_(box), onStop_(std::move(onStop)), onQuit_(std::move(onQuit)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(watched);
    const bool inBox = widget && (widget == box_ || box_->isAncestorOf(widget));
    switch (event->type()) {
      case QEvent::Close:
        if (widget && widget->isWindow() && Marked(widget)) {
          event->ignore();
          onQuit_();
          return true;
        }
        return false;
      case QEvent::Shortcut:
        return !inBox;
      case QEvent::KeyPress:
        if (inBox) return false;
        if (widget && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) onStop_();
        return widget != nullptr;
      case QEvent::MouseButtonRelease:
        if (inBox || !widget) return false;
        for (QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget()) {
          if (Marked(w)) {
            onQuit_();
            break;
          }
        }
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
        return widget && !inBox;
      default:
        return false;
    }
  }

 private:
  QWidget* box_;
  std::function<void()> onStop_;
  std::function<void()> onQuit_;
};

// Once the console quits, a dialog that a tool opens after the call it
// waited for (its own exec started after the event loops were told to end)
// is ended as it shows, without its own Cancel or OK: nothing holds the
// Quit up.
class EndDialogsAfterQuit : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog && dialog->isWindow()) {
      QPointer<QDialog> ending(dialog);
      QTimer::singleShot(0, dialog, [ending] {
        if (ending) ending->QDialog::done(QDialog::Rejected);
      });
    }
    return false;
  }
};

}  // namespace

// The window system's close of a window marked kQuitsConsole while a modal
// dialog blocks it: Qt drops such a close, so it is heard here first and
// quits the console, ending the dialogs.
class BlockedCloseFilter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32 || !KnowAtoms() || client->type != protocols_ ||
        client->data.data32[0] != deleteWindow_) {
      return false;
    }
    if (!QApplication::activeModalWidget()) return false;
    QWidget* closed = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (Marked(window) && window->internalWinId() == client->window) closed = window;
    }
    if (!closed) return false;
    QTimer::singleShot(0, qApp, [] {
      if (!CallWaitInProgress() && !CancelDialogsBeforeQuit()) return;
      SetQuitRequested();
      QuitConsole();
    });
    return true;
  }

 private:
  bool KnowAtoms() {
    if (protocols_ != XCB_ATOM_NONE) return true;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    protocols_ = Intern(connection, "WM_PROTOCOLS");
    deleteWindow_ = Intern(connection, "WM_DELETE_WINDOW");
    return protocols_ != XCB_ATOM_NONE && deleteWindow_ != XCB_ATOM_NONE;
  }
  static xcb_atom_t Intern(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  xcb_atom_t protocols_ = XCB_ATOM_NONE;
  xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};

bool OtherWindowsOpen(const QWidget* main) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window == main || !window->isVisible()) continue;
    const Qt::WindowType kind = window->windowType();
    if (kind == Qt::ToolTip || kind == Qt::Popup || kind == Qt::SplashScreen || kind == Qt::Desktop) continue;
    return true;
  }
  return false;
}

void QuitConsoleOverOpenWindows(const QWidget* main) {
  if (!OtherWindowsOpen(main) && !CallWaitInProgress()) return;
  SetQuitRequested();
  QuitConsole();
}

bool CancelDialogsBeforeQuit() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(window);
    if (!dialog || !dialog->isVisible() || !dialog->property(kAsksBeforeQuit).toBool()) continue;
    QPointer<QDialog> asked(dialog);
    dialog->reject();
    if (asked && asked->isVisible()) return false;
  }
  return true;
}

void QuitConsole() {
  // Owned by the application: a later one (tests make several) gets its own.
  static QPointer<EndDialogsAfterQuit> ending;
  if (!ending && qApp) {
    ending = new EndDialogsAfterQuit;
    ending->setParent(qApp);
    qApp->installEventFilter(ending);
  }
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (Marked(window)) {
      window->close();
    } else if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible()) {
      dialog->QDialog::done(QDialog::Rejected);
    }
  }
  QCoreApplication::quit();
}

bool QtCallWaiter::Wait(const std::string& what, OffThreadCall& call) {
  if (call.WaitFor(quiet)) return true;
  WaitCursorScope cursor;
  QWidget* parent = QApplication::activeModalWidget();
  if (!parent) parent = QApplication::activeWindow();
  CCallWaitDlg box(what, [&call] { return call.finished(); }, parent);
  // Not modal: the main window's Quit stays within reach; the hold below
  // keeps every other input back.
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  bool quitting = false;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  InputHold hold(
      &box, [&box] { box.reject(); },
      [&] {
        quitting = true;
        loop.quit();
      });
  qApp->installEventFilter(&hold);
  box.show();
  if (onShown) QTimer::singleShot(0, &box, [this, &box] { onShown(box); });
  // Ends when the call did, at Stop Waiting or Esc, at a Quit, or when the
  // program ends its event loops.
  if (!call.finished()) loop.exec();
  qApp->removeEventFilter(&hold);
  box.hide();
  if (call.finished()) return true;
  call.Abandon();
  if (quitting) {
    SetQuitRequested();
    if (quit) {
      quit();
    } else {
      QuitConsole();
    }
  }
  return false;
}

ScopedCallWaiter::ScopedCallWaiter() : blockedClose_(std::make_unique<BlockedCloseFilter>()) {
  SetCallWaiter(&waiter_);
  if (qApp) qApp->installNativeEventFilter(blockedClose_.get());
}

ScopedCallWaiter::~ScopedCallWaiter() {
  if (qApp) qApp->removeNativeEventFilter(blockedClose_.get());
  SetCallWaiter(nullptr);
}

}  // namespace nim::varnel
