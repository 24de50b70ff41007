#pragma once
// The browser program: one application, one document, one main window.

#include <QApplication>

#include <memory>

#include "ldap_connection.h"
#include "ldap_doc.h"
#include "main_frame.h"
#include "qt_prompter.h"

namespace nim::ombrin {

class CLDAPApp : public QApplication {
  Q_OBJECT

 public:
  CLDAPApp(int& argc, char** argv);
  ~CLDAPApp() override;
  // Shows the main window, starts the document and runs the event loop.
  int Run();

 private:
  QtPrompter prompter_;
  LibLdapConnector connector_;
  std::unique_ptr<CLDAPDoc> doc_;
  std::unique_ptr<CMainFrame> frame_;
};

}  // namespace nim::ombrin
