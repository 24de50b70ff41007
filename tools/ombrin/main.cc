// Ombrin: logs on to one LDAP server and shows the session it opened.

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>

#include "ldap_doc.h"
#include "open_session_dlg.h"
#include "qt_prompter.h"
#include "settings.h"

namespace {

class MainWindowViews : public nim::ombrin::DocumentViews {
 public:
  explicit MainWindowViews(QMainWindow* window) : window_(window) {}
  void TitleChanged(const std::string& title) override {
    window_->setWindowTitle(QString::fromStdString(title) + " - Vellmar Nimbrel Browser");
  }
  void BusyChanged(bool busy) override {
    if (busy) {
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      QGuiApplication::restoreOverrideCursor();
    }
  }

 private:
  QMainWindow* window_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Ombrin");

  QMainWindow window;
  nim::ombrin::QtPrompter prompter(&window);
  nim::ombrin::LibLdapConnector connector;
  nim::ombrin::CLDAPDoc doc(prompter, connector, nim::ombrin::DefaultSettingsPath());
  MainWindowViews views(&window);
  doc.SetViews(&views);

  QMenu* session = window.menuBar()->addMenu(QObject::tr("&Session"));
  QAction* connect = session->addAction(QObject::tr("&Connect..."));
  session->addSeparator();
  QAction* exit = session->addAction(QObject::tr("E&xit"));
  QObject::connect(connect, &QAction::triggered, [&] {
    nim::ombrin::QtSessionDialogRunner dialog(prompter, &window);
    doc.OnConnect(dialog);
  });
  QObject::connect(exit, &QAction::triggered, &window, &QMainWindow::close);

  window.resize(800, 560);
  window.show();
  doc.Start();
  return app.exec();
}
