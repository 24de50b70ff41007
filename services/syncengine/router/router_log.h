#pragma once
// Where the router's messages go, and the sync engine's numbered texts.
//
// The router and its parts log through RouterLog so that the server's log
// (ServerRouterLog) and a recording log in tests stand in for each other.

#include <omniORB4/CORBA.h>

#include <initializer_list>
#include <string>

#include "log/level.h"

namespace nim::server {
class CorbaServer;
}

namespace nim::lumbra {

// The log levels under the router's names.
using RouterLogLevel = nim::log::Level;
inline constexpr RouterLogLevel kLogTrace = nim::log::kTrace;
inline constexpr RouterLogLevel kLogInfo = nim::log::kInformation;
inline constexpr RouterLogLevel kLogWarning = nim::log::kWarning;
inline constexpr RouterLogLevel kLogError = nim::log::kError;

// Implementations are called from any thread at once and must be safe so.
class RouterLog {
 public:
  virtual ~RouterLog() = default;
  virtual void Log(int level, const std::string& text) = 0;
  virtual void LogException(const std::string& context, const CORBA::Exception& ex) = 0;
  // The framework's -v: the router also logs the lines of each change.
  virtual bool Verbose() const = 0;
};

// The server's own log.
class ServerRouterLog : public RouterLog {
 public:
  explicit ServerRouterLog(nim::server::CorbaServer& server) : server_(server) {}
  void Log(int level, const std::string& text) override;
  void LogException(const std::string& context, const CORBA::Exception& ex) override;
  bool Verbose() const override;

 private:
  nim::server::CorbaServer& server_;
};

// The text of one of the sync engine's numbered messages (22000-22120).
std::string LoadText(int id);

// The text of a numbered message with its "%s"/"%d" place holders replaced,
// in order, by the arguments; place holders without an argument stay as
// they are. The texts are never handed to printf.
std::string FormatText(int id, std::initializer_list<std::string> args);

// Inside a catch block: the name of the exception being handled (for a
// CORBA exception its repository id, for DSMFailure also its reason).
std::string DescribeCurrentException();

}  // namespace nim::lumbra
