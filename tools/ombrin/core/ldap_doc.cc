/*
 * Starts the document, connects it to a directory and answers what state it is in. Start loads the
 * settings and schema that the rest relies on, so it comes before OnConnect. Connect stores the
 * form's session, opens and binds through the connector, and then fills the tree, the list and the
 * title. SetTitle and ReplaceConnection change their member first and then tell the views, if
 * there are any.
 */
#include "ldap_doc.h"

#include <cstdio>

#include "busy_scope.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

constexpr int kDefaultPort = 389;

// The pattern must take exactly one int; text beyond 159 characters is cut off.
std::string Format(const char* pattern, int n) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

}  // namespace

CLDAPDoc::CLDAPDoc(Prompter& prompter, LdapConnector& connector, std::string settings_path)
    : prompter_(prompter), connector_(connector), settings_path_(std::move(settings_path)) {}

CLDAPDoc::~CLDAPDoc() = default;

void CLDAPDoc::Start() {
  LoadSettings(settings_path_, &settings_);
  SetTitle(kNotConnected);
  if (settings_.schema_file.empty()) {
    prompter_.Warning(kNoSchemaSetting);
  } else {
    // A relative path is taken from the settings file's folder, which does
    // not change with the folder the program was started from.
    std::string path = settings_.schema_file;
    const size_t slash = settings_path_.rfind('/');
    // Settings in "/a/b.ini" and schema "t.def" give "/a/t.def". An absolute path stays as it is,
    // as does one whose settings path has no folder.
    if (path[0] != '/' && slash != std::string::npos) path = settings_path_.substr(0, slash + 1) + path;
    schema_.LoadSchema(path);
  }
  naming_attributes_.clear();
  schema_.NamingAttributes(&naming_attributes_);
}

bool CLDAPDoc::OnConnect(SessionDialogRunner& dialog) {
  SessionForm form(settings_.session);
  if (!dialog.Run(&form)) return false;
  return Connect(form);
}

bool CLDAPDoc::Connect(const SessionForm& form) {
  BusyScope busy(views_);
  SessionSettings& session = settings_.session;
  session = form.session();
  // Set before saving, so the file and the title get 389 instead of 0.
  if (session.port == 0) session.port = kDefaultPort;
  // A failed write only warns; connecting goes on.
  if (form.save_as_default() && !SaveSessionDefaults(settings_path_, session)) {
    prompter_.Warning("Cannot write the settings to " + settings_path_);
  }

  // Has to come before Open, because a handle takes the default version when it is created.
  SetDefaultProtocolVersion3();
  OpenResult opened = connector_.Open(session);
  switch (opened.status) {
    case OpenStatus::kSslInitFailed:
      prompter_.Error(Format("ldapssl_client_init error: %d. Cannot Connect to SSL server.", opened.code));
      return false;
    case OpenStatus::kTrustedCertFailed:
      prompter_.Error(Format("ldapssl_add_trusted_cert error: %d. Cannot Connect to SSL server.", opened.code));
      return false;
    case OpenStatus::kOpenFailed:
      // Drops an earlier connection too, whereas the two SSL preparation failures above leave it
      // in place.
      ReplaceConnection(nullptr);
      prompter_.Error(session.ssl ? kSslOpenFailed : kCannotOpen);
      return false;
    case OpenStatus::kOk:
      break;
  }
  ReplaceConnection(std::move(opened.connection));

  const int rc = connection_->Bind(session.user, session.password);
  if (rc != 0) {
    // ErrorText reads the connection's last result, so no other operation may come between the
    // bind and this call.
    prompter_.Error(ErrorText() + " error code: " + std::to_string(rc));
    return false;
  }
  RebuildTree(session.base);
  // The empty DN means the selected tree item, so the tree has to be rebuilt first.
  ListEntries(std::string());
  if (views_) views_->Connected();
  char title[64];
  // Only the port goes through the buffer, so a long host or user name is not cut.
  std::snprintf(title, sizeof title, ":%d as ", session.port);
  SetTitle("Connected to " + session.host + title + session.user);
  return true;
}

bool CLDAPDoc::IsCommandEnabled(int command) const {
  switch (command) {
    case kCommandDelete:
    case kCommandRefresh:
    case kCommandDetail:
    case kCommandNew:
    case kCommandSearch:
    case kCommandGo:
      return IsConnected();
    default:
      return true;
  }
}

std::string CLDAPDoc::ErrorText() const {
  // Without a connection this gives "LDAP is OK".
  if (!connection_) return FormatErrorText(0, std::string(), false);
  std::string diagnostic;
  bool has_diagnostic = false;
  const int code = connection_->LastResult(&diagnostic, &has_diagnostic);
  return FormatErrorText(code, diagnostic, has_diagnostic);
}

bool CLDAPDoc::IsIgnored(const std::string& attribute) const {
  for (const std::string& name : settings_.ignored_attributes) {
    if (text::IEquals(name, attribute)) return true;
  }
  return false;
}

void CLDAPDoc::SetTitle(std::string title) {
  title_ = std::move(title);
  if (views_) views_->TitleChanged(title_);
}

void CLDAPDoc::ReplaceConnection(std::unique_ptr<LdapConnection> connection) {
  // The connection being replaced is closed before the new one takes its place.
  connection_.reset();
  connection_ = std::move(connection);
  // Called after the exchange, so a view that asks IsConnected gets the new state.
  if (views_) views_->ConnectionChanged();
}

}  // namespace nim::ombrin
