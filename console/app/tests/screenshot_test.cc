// Screenshots of the console's start-up windows and main frame, taken on a
// real X server (run under xvfb-run with the xcb platform) and saved for a
// person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QHash>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include "client_view.h"
#include "main_frame.h"
#include "new_config_dlg.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "startup_dlgs.h"

namespace nim::varnel {
namespace {

QImage Capture(QWidget& window, const QString& name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(200);
  QImage image = window.screen()->grabWindow(window.winId()).toImage();
  if (image.isNull()) image = window.grab().toImage();
  QDir().mkpath(VARNEL_SCREENSHOTS);
  const QString path = QString(VARNEL_SCREENSHOTS) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// The share of sampled pixels that have the picture's commonest colour.
double CommonestShare(const QImage& image) {
  QHash<QRgb, int> counts;
  int total = 0;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      ++counts[image.pixel(x, y)];
      ++total;
    }
  }
  int most = 0;
  for (int n : counts) most = std::max(most, n);
  return total ? 1.0 * most / total : 1.0;
}

// `maxShare`: a window of one short text on its background is mostly background.
void ExpectPicture(const QImage& image, int minWidth, int minHeight, double maxShare = 0.97) {
  EXPECT_GE(image.width(), minWidth);
  EXPECT_GE(image.height(), minHeight);
  EXPECT_LT(CommonestShare(image), maxShare) << "the picture is (nearly) one colour";
}

TEST(VarnelScreenshot, LoginDialog) {
  CLoginDlg dialog(&ConsoleBitmap(1632));
  dialog.host = "adminhost";
  dialog.userName = "operator";
  dialog.password = "secret";
  dialog.show();
  ExpectPicture(Capture(dialog, "varnel_login_dialog"), 300, 120);
}

TEST(VarnelScreenshot, StartupWindows) {
  CLoadingDlg loading;
  loading.show();
  ExpectPicture(Capture(loading, "varnel_loading"), 200, 50, 0.995);
  loading.hide();
  CSplashDlg splash(&ConsoleBitmap(170));
  ExpectPicture(Capture(splash, "varnel_splash"), 400, 240);
  splash.hide();
  CAboutDlg about(&ConsoleBitmap(170));
  about.show();
  ExpectPicture(Capture(about, "varnel_about"), 400, 240);
  about.hide();
  testing::RecordingPrompt prompt;
  CNewConfigDlg config(prompt);
  config.show();
  config.nameEdit()->setText("Main_copy");
  ExpectPicture(Capture(config, "varnel_new_configuration"), 150, 80);
}

TEST(VarnelScreenshot, MainFrame) {
  testing::RecordingPrompt prompt;
  CMainFrame frame(prompt, &ConsoleBitmap(128), FrameHooks());
  auto* view = new CGWClientView;
  frame.SetView(view, view);
  frame.FixSize();
  frame.show();
  ExpectPicture(Capture(frame, "varnel_main_frame"), 600, 400);
}

}  // namespace
}  // namespace nim::varnel
