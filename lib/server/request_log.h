#pragma once
// Logs every request the server serves: "IN: " when it arrives, "OUT: " when
// it is answered, "EXCEPTION: " when it raises.
//
// The ORB offers no portable interceptors; its own server-side hooks are
// process-wide functions, so the interceptor reaches the server through a
// process-wide pointer. Those hooks have no point for a request that ends
// any other way, so no "OTHER: " line is ever written, nor do they call a
// hook after a one-way request: such a request gives its "IN: " line only.

namespace nim::server {

class CorbaServer;

class RequestLogInterceptor {
 public:
  enum Point : int { kReceiveRequest = 0, kSendReply = 1, kSendException = 2, kSendOther = 3 };

  // Directs the hooks at this server; adds them to the ORB the first time.
  // Called once the ORB exists and before its POA manager is activated.
  static void Install(CorbaServer* server);
  // Stops logging for this server, if it is the one installed.
  static void Remove(CorbaServer* server);

  // Logs the point's tag and the operation at level 0. Never throws, so
  // request processing is never changed by it.
  static void LogRequest(const char* operation, int point);
};

}  // namespace nim::server
