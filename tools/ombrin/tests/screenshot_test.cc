// Screenshots of the browser's windows, taken on a real X server (run under
// xvfb-run with the xcb platform) and saved for a person to look at.

#include <QDir>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include "open_session_dlg.h"
#include "settings.h"

namespace nim::ombrin {
namespace {

class NoPrompts : public Prompter {
 public:
  void Information(const std::string&) override {}
  void Warning(const std::string&) override {}
  void Error(const std::string&) override {}
  bool Confirm(const std::string&) override { return false; }
  bool ChooseFile(const std::string&, std::string*) override { return false; }
};

// Captures a shown window from the screen and saves it under the name.
QImage Capture(QWidget& window, const QString& name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(200);
  QImage image = window.screen()->grabWindow(window.winId()).toImage();
  if (image.isNull()) image = window.grab().toImage();
  QDir().mkpath(OMBRIN_SCREENSHOTS);
  const QString path = QString(OMBRIN_SCREENSHOTS) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST(OmbrinScreenshot, SessionDialog) {
  BrowserSettings settings;
  LoadSettings(OMBRIN_SAMPLES "/Ombrin.INI", &settings);
  settings.session.password = "secret";
  SessionForm form(settings.session);
  NoPrompts prompter;
  COpenSessionDlg dialog(&form, prompter);
  dialog.show();
  const QImage image = Capture(dialog, "ombrin_session_dialog");
  EXPECT_GE(image.width(), 400);
  EXPECT_GE(image.height(), 250);
  EXPECT_GT(DistinctColours(image), 8) << "the picture is (nearly) one colour";
}

}  // namespace
}  // namespace nim::ombrin
