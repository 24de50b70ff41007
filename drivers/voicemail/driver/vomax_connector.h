#pragma once
// The messaging session with the Vomax system: a messaging context with an
// RPC connection, an administrator's session on it tagged with AppTag (so
// that the listener knows the driver's own changes), and the lock by which
// one thread at a time uses the session.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/ds_session_connector.h"
#include "driver/fennor_api.h"
#include "thread/event.h"

namespace nim::voicemail {

// The tag of the driver's own changes unless the section sets "AppTag".
constexpr const char* kDefaultAppTag = "NimbrelPrunel01";
// The longest tag the messaging API stores.
constexpr size_t kAppTagChars = 15;

class VomaxConnector : public nim::dsdriver::DSSessionConnector {
 public:
  // Reads "login", "password", "FENLIBpassword", "Server" and "AppTag" of
  // the section. Throws DSProtocolException (code 0) with message 1 when
  // AppTag is longer than 15 characters.
  VomaxConnector(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  ~VomaxConnector() override;

  int GetError() override { return 0; }
  // Whether the tag is AppTag, exactly.
  bool IsNamed(const char* tag) override;
  // Connects the context (allocating it first); throws DSProtocolException
  // (code 0) when it cannot, freeing the context. A connection that an
  // error has shown lost is made anew.
  bool Open() override;
  void Close() override;
  // Opens the administrator's session and tags it, on a new connection
  // when an error has shown the connection lost; false when not connected,
  // DSProtocolException (code 0) when refused or when no new connection
  // could be made.
  bool Login() override;
  void Logout() override;

  int AcquireSession() override;
  // Gives the session back when the number is the current session's, when
  // no session is open, or when the caller is the thread holding it (a
  // holder whose session was replaced by a new login still releases).
  void ReleaseSession(int session) override;

  // A trusted server's session on this connector's context (opened when
  // needed): its number, or -1.
  int LoginTrustedServer(const char* server, const char* login, const char* password);
  void LogoutTrustedServer(int session);

  // Reads and clears the context's last error: its text (followed by what
  // the library noted beside it, when it did), with the outcome class and
  // the number. Errors that lose the session forget it; errors
  // that lose the connection mark it for renewal at the next connect.
  std::string GetErrorText(int* outcome = nullptr, int* error = nullptr);

  int Session() const { return session_; }
  bool HasContext() const { return context_ != nullptr; }
  bool IsConnected() const { return connected_; }
  // Whether an error has shown the connection lost (renewed at the next
  // connect or login).
  bool ConnectionLost() const { return link_lost_; }
  const std::string& AppTag() const { return app_tag_; }
  // Whether a thread could take the session now (for diagnostics).
  bool SessionFree() const { return lock_.IsSet(); }

  // The bound library; throws DSProtocolException (code 0) when it cannot
  // be bound.
  const FennorApi& Api();
  // The messaging context (null before the first open); the operations use
  // it while they hold the session.
  ThreadData* Context() const { return context_; }

 private:
  // How long a renewal waits for another thread's exchange to end: more
  // than one call's own bound.
  static constexpr long kRenewWaitMs = 65000;

  // Disconnects the lost connection and connects anew (session -1);
  // throws DSProtocolException (code 0) when it cannot.
  void RenewConnection();

  ThreadData* context_ = nullptr;
  std::atomic<int> session_{-1};
  std::string login_;
  std::string password_;
  std::string fenlib_password_;
  std::string server_;
  std::string app_tag_;
  nim::thread::Event lock_{nim::thread::Event::Reset::kAuto, true};
  // Who holds the session; guarded by holder_lock_.
  std::mutex holder_lock_;
  bool held_ = false;
  std::thread::id holder_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> link_lost_{false};
  const FennorApi* api_ = nullptr;
};

}  // namespace nim::voicemail
