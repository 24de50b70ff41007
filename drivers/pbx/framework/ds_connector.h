#pragma once
// The session to the administered system, as the driver framework sees it:
// a concrete connector opens a transport and logs in; the framework keeps
// the open and logged-in flags and the order of the steps.

#include <atomic>
#include <string>

namespace nim::protocol { class CWinConfigEx; }

namespace nim::dsdriver {

class DSDriverBase;

// The thread that connects and disconnects sets the flags (the host
// serialises those calls); a connector's reading thread clears them when
// the session is lost.
class DSConnector {
 public:
  // section: the configuration section holding the connector's keys.
  DSConnector(DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  DSConnector(const DSConnector&) = delete;
  DSConnector& operator=(const DSConnector&) = delete;
  virtual ~DSConnector() = default;

  // 0 when no error is pending.
  virtual int GetError() = 0;
  virtual bool IsNamed(const char* name) = 0;
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual bool Login() = 0;
  virtual void Logout() = 0;

  // Opens when not open yet, then logs in; answers whether the login
  // succeeded.
  bool Connect();
  // Logs out when logged in and closes; false when it was not open.
  bool Disconnect();

  bool IsOpen() const { return open_; }
  bool IsLoggedIn() const { return logged_in_; }
  const std::string& SectionName() const { return section_; }
  DSDriverBase* Owner() const { return owner_; }
  // Whether a lost session is reported as the device closing (a listener's
  // own session clears it).
  bool NotifyOwnerOnLoss() const { return notify_owner_on_loss_; }
  void NotifyOwnerOnLoss(bool on) { notify_owner_on_loss_ = on; }

 protected:
  void SetOpen(bool open) { open_ = open; }
  void SetLoggedIn(bool logged_in) { logged_in_ = logged_in; }

 private:
  std::string section_;
  std::atomic<bool> open_{false};
  std::atomic<bool> logged_in_{false};
  bool notify_owner_on_loss_ = true;
  DSDriverBase* owner_;
};

}  // namespace nim::dsdriver
