#pragma once
// The base of every server process: command line, ORB and POA set-up,
// naming-service binding, the run loop with an optional time-out, and the
// server's log.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <memory>
#include <mutex>
#include <string>

#include "server/server_log.h"

namespace nim::server {

class ActivatorLink;

// Answers of ProcessOption.
enum OptionResult : int {
  kOptionAccepted = 0,
  kOptionValueMissing = 1,
  kOptionUsage = 2,
  kOptionRejected = 3,
  kOptionUnknown = 4,
};

// orb_mutex_ guards orb_ and shutdown_requested_ against a shutdown that
// arrives from another thread (an upcall, the time-out timer, a signal)
// while the ORB is being created, run or destroyed. The other members are
// set on the main thread before the ORB runs.
class CorbaServer {
 public:
  CorbaServer();
  // Destroys the ORB if that has not happened yet, then the log.
  virtual ~CorbaServer();
  CorbaServer(const CorbaServer&) = delete;
  CorbaServer& operator=(const CorbaServer&) = delete;

  virtual bool InitORB(int& argc, char** argv);
  virtual bool InitPOA();
  // One command-line argument without its dash (position -1) or a plain
  // argument with its position; answers an OptionResult. Subclasses hand
  // letters they do not know to this base.
  virtual int ProcessOption(const char* text, int position, bool is_last);
  virtual void Log(const char* text, int level);
  virtual void Log(const std::string& text, int level);
  virtual void LogFormat(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  virtual void LogException(const char* context, const CORBA::Exception& ex);
  virtual void LogException(const std::string& context, const CORBA::Exception& ex);
  virtual bool InitServants() = 0;
  virtual std::string GetServerName() = 0;
  virtual void Usage();

  // Feeds every argument to ProcessOption; ends the process with exit code
  // 1 on an invalid command line, a usage request or a rejected option.
  int ParseCommandLine(int argc, char** argv);
  // Request logging, ORB, POAs, naming context, monitor, servants.
  bool Init(int argc, char** argv);
  // Runs the ORB: 0 when the time-out ran out, 1 when the ORB was shut
  // down, -1 on a CORBA exception.
  int Run();
  bool BindName(const char* name, CORBA::Object_ptr obj);
  bool BindName(const std::string& name, CORBA::Object_ptr obj);
  // Activates the servant in the child POA under the id; nil on failure.
  CORBA::Object_ptr activateServantWithID(const std::string& id,
                                          PortableServer::Servant servant);
  // Stops the ORB without waiting for requests in progress; safe from any
  // thread, also before the ORB runs.
  void Shutdown();
  // Log "The server is exiting...", write the log out, exit with 1.
  [[noreturn]] void Exit();
  // Write the log out and exit with 1.
  [[noreturn]] void Quit();
  // Releases the references and destroys the ORB, which deactivates every
  // servant; called after Run and before the server is deleted.
  void DestroyOrb();

  // The exception's repository id.
  static std::string ExceptionToString(const CORBA::Exception& ex);
  // The exception's name, and for a system exception its minor code and
  // completion status.
  static std::string DescribeException(const CORBA::Exception& ex);

  ServerLog& log() { return log_; }
  int timeout() const { return timeout_; }
  const std::string& server_name() const { return server_name_; }
  bool i_flag() const { return i_flag_; }
  bool v_flag() const { return v_flag_; }
  const std::string& program_path() const { return program_path_; }
  CORBA::ORB_ptr orb() const { return orb_.in(); }
  PortableServer::POA_ptr poa() const { return poa_.in(); }
  CosNaming::NamingContext_ptr naming_context() const { return naming_context_.in(); }

 protected:
  // Called on any thread when a shutdown is requested, before the ORB stops
  // (the ORB waits for the upcalls in progress): a subclass whose upcalls
  // may wait long wakes them here.
  virtual void ShutdownRequested() {}
  // Creates the child POA named after the server under the RootPOA's
  // manager, with the given thread policy, PERSISTENT lifespan and USER_ID
  // assignment, and activates the manager.
  bool CreateChildPoa(PortableServer::ThreadPolicyValue thread_policy);
  // Creates a POA under the RootPOA's manager with USER_ID assignment and
  // the given thread and lifespan policies; nil when that fails (logged).
  PortableServer::POA_ptr CreatePoa(const char* name, PortableServer::ThreadPolicyValue thread_policy,
                                    PortableServer::LifespanPolicyValue lifespan);
  [[noreturn]] void EndProcess(int code);

 private:
  bool ResolveNamingContext();
  int RunOrb();
  void ShutdownOnTimeOut();

  int timeout_ = 0;
  // "-ORBUseIMR" of the command line; with 1 the server works through the
  // activator, which Init connects the link to.
  int use_imr_ = 0;
  std::unique_ptr<ActivatorLink> activator_link_;
  std::string server_name_;
  bool i_flag_ = false;
  bool v_flag_ = false;
  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  PortableServer::POAManager_var poa_manager_;
  CosNaming::NamingContext_var naming_context_;
  std::string program_path_;
  ServerLog log_;

  std::mutex orb_mutex_;
  bool shutdown_requested_ = false;
};

}  // namespace nim::server
