// Screenshots of the browser's windows, taken on a real X server (run under
// xvfb-run with the xcb platform) and saved for a person to look at.

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include "entry_dialogs.h"
#include "entry_directory.h"
#include "main_frame.h"
#include "open_session_dlg.h"
#include "settings.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

// Swallows every message and answers each question with false, as if the user had declined, so no
// modal box can hold up a run or cover a window being captured.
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
  // Grabbing before the window is exposed could yield an unpainted picture. The fixed pause that
  // follows gives later repaints time to reach the screen.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(200);
  QImage image = window.screen()->grabWindow(window.winId()).toImage();
  // Some platforms cannot grab from the screen and return a null pixmap. The widget then renders
  // itself, so the picture lacks whatever the screen would have added.
  if (image.isNull()) image = window.grab().toImage();
  QDir().mkpath(OMBRIN_SCREENSHOTS);
  const QString path = QString(OMBRIN_SCREENSHOTS) + "/" + name + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return image;
}

// Looks at every second pixel in both directions, about a quarter of them, so the result is a
// lower bound. A blank window gives 1 and a null image 0, and both fail the "more than 8" checks.
int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST(OmbrinScreenshot, SessionDialog) {
  BrowserSettings settings;
  LoadSettings(std::string(OMBRIN_SAMPLES) + "/Ombrin.INI", &settings);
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

// Plays the user in the main window test: it fills in the password and returns true, as if OK had
// been pressed, so connecting opens no modal window.
class Password : public SessionDialogRunner {
 public:
  bool Run(SessionForm* form) override {
    form->session().password = "secret";
    return true;
  }
};

// The share of the picture's sampled pixels that have its most common colour.
double CommonestShare(const QImage& image) {
  // Counts the sampled pixels by colour. With 100 samples, 97 of them background, the share is
  // 0.97, which already fails the callers' "less than 0.97" check.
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
  // An empty picture has no samples. Returning 1.0 avoids dividing by zero and makes the callers
  // treat it as one colour.
  return total ? 1.0 * most / total : 1.0;
}

TEST(OmbrinScreenshot, MainWindow) {
  nim::test::Slapd::Options options;
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  options.extra_schemas = {NIMBREL_LDAP_SCHEMA};
  nim::test::Slapd slapd(options);
  QFile seed(QString(NIMBREL_LDAP_SAMPLES) + "/seed.ldif");
  ASSERT_TRUE(seed.open(QIODevice::ReadOnly));
  // The entries have to be on the server before the frame connects, since the test later looks for
  // "ou=people" in the tree.
  slapd.Add(seed.readAll().toStdString());

  nim::test::TempDir dir("ombrin-shot");
  QFile sample(QString(OMBRIN_SAMPLES) + "/Ombrin.INI");
  ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
  std::string settings = sample.readAll().toStdString();
  // The lengths 9 and 31 are those of the searched texts, so exactly these are replaced. If the
  // sample no longer held one of them, find would return npos and replace would throw.
  settings.replace(settings.find("Port=3890"), 9, "Port=" + std::to_string(slapd.port()));
  // The edited settings are written to the temporary directory, so the schema is named by its
  // place in the samples directory.
  settings.replace(settings.find("SchemaDefFile=ombrin_schema.ini"), 31,
                   "SchemaDefFile=" + std::string(OMBRIN_SAMPLES) + "/ombrin_schema.ini");
  NoPrompts prompter;
  LibLdapConnector connector(2000);
  CLDAPDoc doc(prompter, connector, dir.Write("Ombrin.INI", settings));
  CMainFrame frame(doc, prompter);
  Password password;
  // Must come before the connect action is triggered, so that the action uses this runner for the
  // password.
  frame.SetSessionDialog(&password);
  doc.Start();
  frame.show();
  frame.Action(kCommandConnect)->trigger();
  ASSERT_TRUE(doc.IsConnected());
  const auto people = frame.tree()->findItems("ou=people", Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_FALSE(people.isEmpty());
  frame.tree()->setCurrentItem(people.first());
  // Selecting the tree item has to fill the list. With more than one row present, the list pane
  // has content to show in the picture.
  ASSERT_GT(frame.list()->Count(), 1);
  frame.search_bar()->attribute()->setCurrentIndex(2);
  frame.list()->setFocus();

  const QImage image = Capture(frame, "ombrin_main_window");
  EXPECT_GE(image.width(), 800);
  EXPECT_GE(image.height(), 500);
  const double ratio = image.devicePixelRatio();
  for (QWidget* pane : {static_cast<QWidget*>(frame.tree()), static_cast<QWidget*>(frame.list())}) {
    // Widget positions are in logical units, but the image is in device pixels. At a ratio of 2, a
    // pane at (10, 40) sized 300 by 200 is cut out at (20, 80) with 600 by 400.
    const QRect area(pane->mapTo(&frame, QPoint(0, 0)) * ratio, pane->size() * ratio);
    const QImage part = image.copy(area);
    // The panes are checked one by one because menus and bars could give the whole window enough
    // colours even with an empty pane.
    EXPECT_LT(CommonestShare(part), 0.97) << pane->objectName().toStdString() << " is one colour";
    EXPECT_GT(DistinctColours(part), 8) << pane->objectName().toStdString();
  }
}

TEST(OmbrinScreenshot, DetailDialog) {
  auto slapd = test::StartEntryDirectory();
  nim::test::TempDir dir("ombrin-detail-shot");
  NoPrompts prompter;
  LibLdapConnector connector(2000);
  CLDAPDoc doc(prompter, connector, test::WriteEntrySettings(dir, slapd->port()));
  doc.Start();
  // A copy, so the password is added without touching the document's own session before Connect
  // receives it. No dialog runner is involved.
  SessionSettings session = doc.session();
  session.password = test::kManagerPassword;
  ASSERT_TRUE(doc.Connect(SessionForm(session)));
  CEntryDlg dialog(doc, nullptr);
  dialog.ShowEntry(test::kAnnDn);
  // Stops here if the entry was not loaded, so that no picture of a wrong or empty dialog is
  // saved.
  ASSERT_EQ(dialog.windowTitle(), "Detail( cn=Ann,ou=Lab,o=nimbrel )");

  const QImage image = Capture(dialog, "ombrin_detail_dialog");
  EXPECT_GE(image.width(), 400);
  EXPECT_GE(image.height(), 300);
  const double ratio = image.devicePixelRatio();
  QWidget* table = dialog.table();
  const QImage part = image.copy(QRect(table->mapTo(&dialog, QPoint(0, 0)) * ratio, table->size() * ratio));
  EXPECT_LT(CommonestShare(part), 0.97) << "the table is one colour";
  EXPECT_GT(DistinctColours(part), 8);
}

TEST(OmbrinScreenshot, NewEntryDialogs) {
  nim::test::TempDir dir("ombrin-new-shot");
  NoPrompts prompter;
  LibLdapConnector connector(2000);
  // No server is started and the test never calls Connect, so the port merely completes the
  // settings. The types and the schema come from what Start loads.
  CLDAPDoc doc(prompter, connector, test::WriteEntrySettings(dir, 389, "Person,Device"));
  doc.Start();

  CNewSelClassDlg chooser(doc.NewEntryTypes(), nullptr);
  chooser.list()->setCurrentItem(chooser.list()->topLevelItem(0));
  chooser.show();
  const QImage chooser_image = Capture(chooser, "ombrin_class_chooser");
  EXPECT_GE(chooser_image.width(), 250);
  EXPECT_GT(DistinctColours(chooser_image), 8);
  // The next dialog is grabbed from the screen as well, and a chooser left open could cover it.
  chooser.hide();

  const CLDAPObjDef* person = doc.schema().FindClass("Person");
  ASSERT_NE(person, nullptr);
  CNewEntryDlg dialog(doc, *person, "ou=Lab, o=nimbrel", nullptr);
  dialog.show();
  const QImage image = Capture(dialog, "ombrin_new_entry_dialog");
  EXPECT_GE(image.width(), 400);
  EXPECT_GE(image.height(), 300);
  const double ratio = image.devicePixelRatio();
  QWidget* table = dialog.table();
  const QImage part = image.copy(QRect(table->mapTo(&dialog, QPoint(0, 0)) * ratio, table->size() * ratio));
  // Only the table is cut out here, since the labels and buttons around it would hide an unpainted
  // table in a check of the whole picture.
  EXPECT_LT(CommonestShare(part), 0.97) << "the table is one colour";
}

}  // namespace
}  // namespace nim::ombrin
