/*
 * Holds the connection settings read from the settings file and carries out a change of host.
 * Construction loads the settings; a reconnect takes the host from the dialog, saves it with the
 * marker server, and then restarts the session from that same file. The session is the caller's,
 * but the destructor shuts it down, so it must outlive the document. The message list is separate
 * from this and has its own lock.
 */
#include "varnel_client_doc.h"

#include "orb_session.h"
#include "settings.h"

namespace nim::varnel {

CVarnelClientDoc::CVarnelClientDoc(std::string settingsPath, COrbSession& session, UserPrompt& prompt)
    : settingsPath_(std::move(settingsPath)), session_(session), prompt_(prompt) {
  LoadSettings();
}

CVarnelClientDoc::~CVarnelClientDoc() { session_.Shutdown(); }

void CVarnelClientDoc::LoadSettings() {
  host_ = ReadSetting(settingsPath_, "initial", "host", "none", kShortRead);
  markerServer_ = ReadSetting(settingsPath_, "initial", "markerServer", "none", kShortRead);
  monitorHost_ = ReadSetting(settingsPath_, "initial", "monitorHost", "none", kShortRead);
  traceLevel_ = ReadSetting(settingsPath_, "initial", "traceLevel", "3", kTinyRead);
  queueLimit_ = DecimalOrZero(ReadSetting(settingsPath_, "initial", "queueLimit", "100", kTinyRead));
}

bool CVarnelClientDoc::IsConnected() const { return session_.HasOrb(); }

void CVarnelClientDoc::OnReconnect(ConnectionPrompt& dialog) {
  prompt_.Show("Not Implemented", "Varnel", PromptButtons::kOk, PromptIcon::kInformation);
  std::string host = host_;
  std::string marker = markerServer_;
  // Read into local copies, so a Cancel leaves the document's own values as they were.
  if (host.empty() && marker.empty()) {
    host = ReadSetting(settingsPath_, "initial", "host", "none", kShortRead);
    marker = ReadSetting(settingsPath_, "initial", "markerServer", "none", kShortRead);
  }
  if (!dialog.Run(&host, marker)) return;
  host_ = host;
  markerServer_ = marker;
  std::string error;
  // Connecting to the file's old host after a failed write would leave the
  // operator looking at another service than the one asked for.
  if (!WriteSetting(settingsPath_, "initial", "host", host_, &error) ||
      !WriteSetting(settingsPath_, "initial", "markerServer", markerServer_, &error)) {
    prompt_.Show("The settings could not be saved: " + error, "Error!", PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  // Comes after both writes, because Init is given the file and not the new host.
  session_.Reset();
  session_.Init(settingsPath_);
  // Last, so the view reloads over the new session; calling an empty function would throw.
  if (viewReload_) viewReload_();
}

size_t CVarnelClientDoc::MessageCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.size();
}

std::deque<std::string> CVarnelClientDoc::CopyMessages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

void CVarnelClientDoc::ClearMessages() {
  std::lock_guard<std::mutex> hold(lock_);
  messages_.clear();
}

}  // namespace nim::varnel
