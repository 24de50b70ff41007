#pragma once
// A server's side of the activator, for servers started with
// "-ORBUseIMR 1" and an "ImplRepoService" reference: the server announces
// itself with its name, process id and a control object, binds indirect
// references (routed through the activator) for the objects of its
// persistent POA, and says when it ends.

#include <activator.hh>

#include <mutex>
#include <string>

namespace nim::server {

class CorbaServer;

// Connect, IndirectReference and AnnounceRunning run on the main thread
// during start-up; mutex_ guards activator_ and announced_ against the
// threads that end the server.
class ActivatorLink {
 public:
  explicit ActivatorLink(CorbaServer& server);
  ~ActivatorLink();
  ActivatorLink(const ActivatorLink&) = delete;
  ActivatorLink& operator=(const ActivatorLink&) = delete;

  // Resolves the activator and serves the control object; false, with a
  // warning, when the activator cannot be reached.
  bool Connect(CORBA::ORB_ptr orb, PortableServer::POA_ptr persistent_poa);
  // A reference routed through the activator for an object of the
  // persistent POA; nil (with a warning when the activator refused) for any
  // other object or when the server is not linked.
  CORBA::Object_ptr IndirectReference(CORBA::Object_ptr obj);
  // False when the activator refused the server because another process
  // of its name runs: this one must not serve.
  bool AnnounceRunning();
  // Says that the server ends; once, and only after it was announced. Any
  // thread may call it, before the ORB shuts down (a shut-down ORB makes no
  // more calls).
  void AnnounceEnding();
  // Drops the references before the ORB is destroyed; the link does
  // nothing afterwards.
  void Release();

 private:
  void Warn(const std::string& what, const CORBA::Exception& ex);

  CorbaServer& server_;
  std::mutex mutex_;
  NimActivator::Administration_var activator_;
  PortableServer::POA_var poa_;
  PortableServer::ServantBase* control_ = nullptr;
  NimActivator::ServerControl_var control_ref_;
  bool announced_ = false;
};

}  // namespace nim::server
