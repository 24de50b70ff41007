// A console that stops waiting for a macro's Synchronize and then quits, run
// by the console road test against its road while the administration
// service is held stopped. It opens the main frame and view on its own
// session, prints "ready" once the view lists the road's DSMs, waits for
// the file named by its second argument, runs a Sync item on WOLVIN_L
// whose wait box answers "Stop Waiting", prints "stopped waiting", and
// quits through the frame's Exit command; it ends as Varnel ends.
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "client_view.h"
#include "dsm_command_handlers.h"
#include "macro_runner.h"
#include "macro_view_adapter.h"
#include "main_frame.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

int RunProbe(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  const std::string settings = argv[1];
  const std::string go = argv[2];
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
  runner.runWait = [](QDialog&) { return static_cast<int>(QDialog::Rejected); };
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
