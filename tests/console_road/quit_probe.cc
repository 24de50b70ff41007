// A console run by the console road test against its road while the
// administration service is held stopped. It opens the main frame and view
// on its own session, with the program's call waiter, prints "ready" once
// the view lists the road's DSMs and waits for the file named by its
// second argument. Then, by default, it runs a Sync item on WOLVIN_L whose
// wait box answers "Stop Waiting", prints "stopped waiting", and quits
// through the frame's Exit command; with "quit-while-waiting" as its third
// argument it clicks Refresh and then the Quit button while "Please Wait"
// is up ("close-while-waiting": the main window's close box); with "relay" it prints its callback reference, waits for the
// relayed texts of the test's sender and prints whether they came in order;
// with "quit-in-TOOL" it opens the tool (configurations, wizard,
// mail-targets, synchronize, restart, reference-data, security, events,
// message-log) and clicks Quit while "Please Wait" is up;
// with "close-over-log" it opens the Message Log (modal; its own load given
// up), clicks "Set Mail Targets" and, while that waits, closes the main
// window as a window manager does (on X, a WM_DELETE_WINDOW message, which
// the modal log blocks in Qt; elsewhere the window's own close);
// "close-over-idle-log" closes it so while the log waits for nothing;
// with "done-over-locked-root" it opens the Message Log, sets its type
// filter, clicks Done and then closes the main window.
// It ends as Varnel ends.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "call_wait_dlg.h"
#include "config_editor_dlg.h"
#include "dsm_wizard.h"
#include "mail_targets_dlg.h"
#include "event_scheduling_dlg.h"
#include "message_log_dlg.h"
#include "ref_data_dlg.h"
#include "user_profiles_dlg.h"
#include "varnel_client_doc.h"
#include "call_waiter.h"
#include "client_view.h"
#include "dsm_command_handlers.h"
#include "macro_runner.h"
#include "macro_view_adapter.h"
#include "main_frame.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "admin_pages.h"
#include "admin_sheet.h"
#include "relay_messages_dlg.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

// A chooser that is never asked: the tools are only opened.
class NoFileChooser : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string*) override { return false; }
  bool ChooseSave(const std::string&, std::string*) override { return false; }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
};

// "in arrival order" when the numbered failure texts rise, every large
// text follows them and the large ones come 0, 1, 2, ...; else where not.
std::string RelayOrder(const std::vector<std::string>& texts) {
  int lastFailure = -1;
  int lastLarge = -1;
  for (const std::string& text : texts) {
    if (text.rfind("WOLVIN_B: failure ", 0) == 0) {
      const int n = std::stoi(text.substr(18));
      if (n <= lastFailure || lastLarge >= 0)
        return "failure " + std::to_string(n) + " after failure " + std::to_string(lastFailure) + " and large " +
               std::to_string(lastLarge);
      lastFailure = n;
    } else if (text.rfind("large ", 0) == 0) {
      const int n = std::stoi(text.substr(6));
      if (n != lastLarge + 1) return "large " + std::to_string(n) + " after large " + std::to_string(lastLarge);
      lastLarge = n;
    }
  }
  return "in arrival order, last failure " + std::to_string(lastFailure) + ", last large " + std::to_string(lastLarge);
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Asks the window to close as a window manager does; "wm" when sent so,
// "window" when there is no X server and the window's own close is used.
std::string CloseAsTheWindowManager(QWidget* window) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) {
    window->windowHandle()->close();
    return "window";
  }
  xcb_connection_t* connection = x11->connection();
  xcb_client_message_event_t message;
  std::memset(&message, 0, sizeof message);
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window->winId());
  message.type = Atom(connection, "WM_PROTOCOLS");
  message.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
  return "wm";
}

int RunProbe(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  const std::string settings = argv[1];
  const std::string go = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  SilentPrompt prompt;
  SleepingClock clock;
  COrbSession& session = COrbSession::Instance();
  session.SetPorts(&prompt, &clock);
  if (!session.Init(settings)) return 3;

  ViewPorts ports;
  ports.prompt = &prompt;
  ports.connected = [] { return true; };
  ports.session = &session;
  ports.services.deviceMgr = [&session] { return session.GetDeviceMgr(); };
  ports.services.configMgr = [&session] { return session.GetConfigMgr(); };
  auto frame = std::make_unique<CMainFrame>(prompt, &ConsoleBitmap(128), FrameHooks());
  auto* view = new CGWClientView(std::move(ports));
  frame->SetView(view, view);
  frame->FixSize();
  DSMCommandPorts dsm;
  dsm.prompt = &prompt;
  dsm.clock = &clock;
  auto* handlers = new CDSMCommandHandlers(view, std::move(dsm));
  frame->show();
  if (!QTest::qWaitFor([view] { return view->dsmList()->RowCount() >= 3; }, 60000)) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  if (!QTest::qWaitFor([&go] { return std::filesystem::exists(go); }, 120000)) return 5;

  if (mode == "relay") {
    // The texts come from the test's sender, a process of its own, through
    // this console's own ORB as the program sets it up.
    CORBA::String_var reference = session.orb()->object_to_string(session.callback());
    std::printf("callback: %s\n", reference.in());
    std::fflush(stdout);
    const bool all = QTest::qWaitFor([view] {
      CRelayMessagesDlg* box = view->relayBox();
      return box && !box->Texts().empty() && box->Texts().back().rfind("large 22 ", 0) == 0;
    }, 120000);
    std::printf("order: %s\n", all ? RelayOrder(view->relayBox()->Texts()).c_str() : "not all came");
    std::fflush(stdout);
    QMetaObject::invokeMethod(frame.get(), [&frame] { frame->Command(kCmdExit); }, Qt::QueuedConnection);
    const int loop = QApplication::exec();
    frame.reset();
    return loop;
  }

  ScopedCallWaiter waiter;
  if (mode == "quit-while-waiting" || mode == "close-while-waiting") {
    // The operator clicks Refresh, then, while "Please Wait" is up, the
    // view's Quit button as a mouse does, or the main window's close box
    // (a close from the window system).
    QPushButton* quit = nullptr;
    for (QPushButton* button : view->findChildren<QPushButton*>())
      if (button->property("controlId").toInt() == 1030) quit = button;
    if (!quit) return 6;
    QWidget* window = frame.get();
    const bool closeBox = mode == "close-while-waiting";
    waiter.waiter().onShown = [quit, window, closeBox](CCallWaitDlg& box) {
      std::printf("waiting: %s\n", box.windowTitle().toStdString().c_str());
      std::fflush(stdout);
      if (closeBox) {
        window->windowHandle()->close();
      } else {
        QTest::mouseClick(quit, Qt::LeftButton);
      }
    };
    view->sheet()->setCurrentIndex(1);
    QTimer::singleShot(0, view, [view] { view->dsmPage()->Button(1102)->click(); });
    const int loop = QApplication::exec();
    std::printf("closed: %d abandoned\n", AbandonedCalls::Count());
    std::fflush(stdout);
    frame.reset();
    return loop;
  }

  if (mode == "close-over-log" || mode == "close-over-idle-log") {
    const bool idle = mode == "close-over-idle-log";
    QWidget* window = frame.get();
    int shown = 0;
    waiter.waiter().onShown = [&shown, window](CCallWaitDlg& box) {
      if (++shown == 1) {
        // The log's own load: given up, so that the log opens.
        box.stopButton()->click();
        return;
      }
      const std::string how = CloseAsTheWindowManager(window);
      std::printf("waiting: %s, closed by %s\n", box.windowTitle().toStdString().c_str(), how.c_str());
      std::fflush(stdout);
    };
    CVarnelClientDoc doc(settings, session, prompt);
    QTimer::singleShot(0, view, [&] {
      CMessageLogDlg viewer(&doc, prompt);
      viewer.openMailTargets = [&](QWidget* parent) {
        MailTargetsPorts targetPorts;
        targetPorts.configMgr = [&session] { return session.GetConfigMgr(); };
        targetPorts.prompt = &prompt;
        CMailTargetsDlg targets(&doc, targetPorts, parent);
        targets.exec();
      };
      // Clicked once the log shows and waits for nothing.
      QTimer opener;
      QObject::connect(&opener, &QTimer::timeout, &viewer, [&viewer, &opener, idle, window] {
        if (!viewer.isVisible() || CallWaitInProgress()) return;
        opener.stop();
        if (idle) {
          const std::string how = CloseAsTheWindowManager(window);
          std::printf("waiting: nothing, closed by %s\n", how.c_str());
          std::fflush(stdout);
          return;
        }
        for (QPushButton* button : viewer.findChildren<QPushButton*>())
          if (button->text() == "Set Mail Targets") button->click();
      });
      opener.start(50);
      viewer.exec();
      std::printf("tool returned\n");
      std::fflush(stdout);
    });
    const int loop = QApplication::exec();
    std::printf("closed: %d abandoned\n", AbandonedCalls::Count());
    std::fflush(stdout);
    frame.reset();
    return loop;
  }

  if (mode == "done-over-locked-root") {
    // The Message Log opened with its filters stored in the installation
    // root (NIMBREL_HOME), whose folder another process holds an exclusive
    // lock on: once it shows, its type filter is set to Error and Done
    // clicked; then the main window is asked to close, which it can only
    // do when its thread answers.
    CVarnelClientDoc doc(settings, session, prompt);
    QWidget* window = frame.get();
    QTimer::singleShot(0, view, [&, window] {
      CMessageLogDlg viewer(&doc, prompt);
      QTimer clicker;
      QObject::connect(&clicker, &QTimer::timeout, &viewer, [&viewer, &clicker] {
        if (!viewer.isVisible() || CallWaitInProgress()) return;
        clicker.stop();
        auto* type = qobject_cast<QComboBox*>(viewer.control(CMessageLogDlg::kTypeId));
        if (type) type->setCurrentText("Error");
        std::printf("log open, Done clicked\n");
        std::fflush(stdout);
        for (QPushButton* button : viewer.findChildren<QPushButton*>())
          if (button->property("controlId").toInt() == 1) button->click();
      });
      clicker.start(50);
      viewer.exec();
      std::printf("tool returned\n");
      std::fflush(stdout);
      QTimer::singleShot(0, window, [window] {
        std::printf("main window answers\n");
        std::fflush(stdout);
        window->close();
      });
    });
    const int loop = QApplication::exec();
    std::printf("closed\n");
    std::fflush(stdout);
    frame.reset();
    return loop;
  }

  if (mode.rfind("quit-in-", 0) == 0) {
    // The operator opens a tool as the program's launcher does (its exec
    // included) and, while "Please Wait" is up, clicks the Quit button.
    QPushButton* quit = nullptr;
    for (QPushButton* button : view->findChildren<QPushButton*>())
      if (button->property("controlId").toInt() == 1030) quit = button;
    if (!quit) return 6;
    waiter.waiter().onShown = [quit](CCallWaitDlg& box) {
      std::printf("waiting: %s\n", box.windowTitle().toStdString().c_str());
      std::fflush(stdout);
      QTest::mouseClick(quit, Qt::LeftButton);
    };
    const std::string tool = mode.substr(8);
    QWidget* parent = frame.get();
    QTimer::singleShot(0, view, [&, tool, parent] {
      if (tool == "configurations") {
        NoFileChooser files;
        CConfigEditorDlg editor(session.GetConfigMgr(), prompt, files, parent, settings);
        editor.exec();
      } else if (tool == "wizard") {
        FunctionWizardView wizardView;
        wizardView.stop = [handlers](Nim::DSInfo& info) { return handlers->commands().StopDSM(info); };
        wizardView.refresh = [view] { view->RefreshDSMs(); };
        DSMWizardPorts wizardPorts;
        wizardPorts.configMgr = session.GetConfigMgr();
        wizardPorts.deviceMgr = session.GetDeviceMgr();
        wizardPorts.prompt = &prompt;
        wizardPorts.view = &wizardView;
        wizardPorts.clock = &clock;
        CDSMWizard wizard(wizardPorts, parent);
        wizard.exec();
      } else if (tool == "mail-targets") {
        CVarnelClientDoc doc(settings, session, prompt);
        MailTargetsPorts targetPorts;
        targetPorts.configMgr = [&session] { return session.GetConfigMgr(); };
        targetPorts.prompt = &prompt;
        CMailTargetsDlg targets(&doc, targetPorts, parent);
        targets.exec();
      } else if (tool == "synchronize") {
        view->sheet()->setCurrentIndex(1);
        view->dsmList()->SelectRows({2});
        handlers->commands().OnSynchronizeDSM();
      } else if (tool == "restart") {
        view->OnInitialUpdate();
      } else if (tool == "reference-data") {
        CRefDataDlg refData(session.GetConfigMgr(), prompt, parent);
        refData.exec();
      } else if (tool == "security") {
        UserProfilesPorts profilePorts;
        profilePorts.securityMgr = session.GetSecurityMgr();
        profilePorts.prompt = &prompt;
        CUserProfilesDlg profiles(profilePorts, parent);
        profiles.exec();
      } else if (tool == "events") {
        EventSchedulingPorts eventPorts;
        eventPorts.configMgr = session.GetConfigMgr();
        eventPorts.scheduler = session.GetSchedMgr();
        eventPorts.prompt = &prompt;
        CEventSchedulingDlg events(eventPorts, parent);
        events.exec();
      } else if (tool == "message-log") {
        CVarnelClientDoc doc(settings, session, prompt);
        CMessageLogDlg viewer(&doc, prompt);
        viewer.exec();
      }
      std::printf("tool returned\n");
      std::fflush(stdout);
    });
    const int loop = QApplication::exec();
    std::printf("closed: %d abandoned\n", AbandonedCalls::Count());
    std::fflush(stdout);
    frame.reset();
    return loop;
  }

  CViewMacroAdapter adapter(view, handlers);
  CMacroRunner runner(&adapter, &prompt);
  ActionProfile profile;
  profile.name = "Sync L";
  ActionItem item;
  item.idNumber = 1;
  item.actionCode = 2;
  item.deviceClass = "DSM";
  item.deviceName = "WOLVIN_L";
  item.args = {"user"};
  profile.items.push_back(item);
  runner.SetProfile(profile);
  waiter.waiter().onShown = [](CCallWaitDlg& box) { box.stopButton()->click(); };
  const bool synced = runner.RunItem(CMacroRunner::FormatItemText(item));
  std::printf("stopped waiting: item %s, %d abandoned\n", synced ? "succeeded" : "failed", AbandonedCalls::Count());
  std::fflush(stdout);

  QMetaObject::invokeMethod(frame.get(), [&frame] { frame->Command(kCmdExit); }, Qt::QueuedConnection);
  const int loop = QApplication::exec();
  std::printf("closed\n");
  std::fflush(stdout);
  frame.reset();
  return loop;
}

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return nim::varnel::LeaveProcess(nim::varnel::RunProbe(argc, argv));
}
