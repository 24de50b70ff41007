#pragma once
// The console's document: the connection settings read from varnel.ini when
// it is made, and the Reconnect command. Used on the GUI thread only.

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ports.h"

namespace nim::varnel {

class COrbSession;

// The connection dialog "ZQM Server Admin Connection" (CAdminConnectionDlg) as the document needs
// it: shown with the host and marker server, false for Cancel.
class ConnectionPrompt {
 public:
  virtual ~ConnectionPrompt() = default;
  virtual bool Run(std::string* host, const std::string& markerServer) = 0;
};

class CVarnelClientDoc {
 public:
  CVarnelClientDoc(std::string settingsPath, COrbSession& session, UserPrompt& prompt);
  ~CVarnelClientDoc();

  void LoadSettings();
  bool IsConnected() const;
  // Command "Reconnect".
  void OnReconnect(ConnectionPrompt& dialog);
  // The main view's reload, run after a reconnect.
  void SetViewReload(std::function<void()> reload) { viewReload_ = std::move(reload); }

  const std::string& host() const { return host_; }
  const std::string& markerServer() const { return markerServer_; }
  const std::string& monitorHost() const { return monitorHost_; }
  const std::string& traceLevel() const { return traceLevel_; }
  int queueLimit() const { return queueLimit_; }
  const std::string& settingsPath() const { return settingsPath_; }

  // The session-message list.
  size_t MessageCount() const;
  std::deque<std::string> CopyMessages() const;
  void ClearMessages();

 private:
  std::string settingsPath_;
  COrbSession& session_;
  UserPrompt& prompt_;
  std::function<void()> viewReload_;

  std::string markerServer_;
  std::string host_;
  std::string traceLevel_;
  int queueLimit_ = 0;
  std::string monitorHost_;

  mutable std::mutex lock_;  // guards messages_
  std::deque<std::string> messages_;
};

}  // namespace nim::varnel
