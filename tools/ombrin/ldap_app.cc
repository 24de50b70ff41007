/*
 * Builds the document and the main window, runs them, and takes them down in reverse order.
 */
#include "ldap_app.h"

#include "settings.h"

namespace nim::ombrin {

CLDAPApp::CLDAPApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Ombrin");
  doc_ = std::make_unique<CLDAPDoc>(prompter_, connector_, DefaultSettingsPath());
  frame_ = std::make_unique<CMainFrame>(*doc_, prompter_);
  prompter_.set_parent(frame_.get());
}

CLDAPApp::~CLDAPApp() {
  // The frame's destructor still calls the document, so the document goes last.
  frame_.reset();
  doc_.reset();
}

int CLDAPApp::Run() {
  frame_->show();
  doc_->Start();
  return exec();
}

}  // namespace nim::ombrin
