// A peer process for the wire tests: serves a DSMCallback and a
// RouterController under fixed object keys ("Callback", "Router") on
// 127.0.0.1:<port>, and prints READY when it serves.
//
// DSMCallback::Update answers `modified`, echoing the change back: msgText
// holds the change's scalar members, each as "<length>:<bytes>", and
// msgObjects its value lines. OID "fail" raises DSMFailure with the context
// text as reason; OID "sleep:<ms>" sleeps first. NotifyResult sleeps 2 s.
#include <change_flow.hh>
#include <sync_engine.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orb/orb_args.h"

namespace {

void Append(std::string& out, const std::string& field) {
  out += std::to_string(field.size()) + ":" + field;
}

class EchoCallback : public POA_Nim::DSMCallback {
 public:
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) override {
    const std::string oid(cd.OID.in());
    if (oid.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(oid.c_str() + 6)));
    }
    if (oid == "fail") throw Nim::DSMFailure(cd.trans_context.in());
    msg = new Nim::UpdateMsg;
    msg->m_msgType = Nim::addedValue;
    std::string text;
    Append(text, std::to_string(cd.transID));
    Append(text, cd.trans_context.in());
    Append(text, cd.source_name.in());
    Append(text, std::to_string(cd.source_id));
    Append(text, cd.sub_source.in());
    Append(text, cd.username.in());
    Append(text, cd.userpwd.in());
    Append(text, oid);
    msg->msgText = text.c_str();
    msg->msgObjects = cd.valStrings;
    return Nim::modified;
  }
  void NotifySEState(Nim::SEState) override {}
  CORBA::Boolean ChangeRouter(Nim::Router_ptr r) override { return !CORBA::is_nil(r); }
  void NotifyResult(const Nim::ChangeDescriptor&, Nim::UpdateResult) override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  Nim::SubscriptionSeq* GetSubscription() override {
    auto* seq = new Nim::SubscriptionSeq;
    seq->length(1);
    (*seq)[0].gwTypeName = "User";
    (*seq)[0].Constraints = "";
    return seq;
  }
};

class StubRouter : public POA_Nim::RouterController {
 public:
  Nim::TransID Notify(Nim::SubscriberID, const Nim::ChangeDescriptor& cd) override {
    return cd.transID + 1;
  }
  Nim::SubscriberID Attach(Nim::DSMCallback_ptr, const Nim::SubscriptionSeq&,
                           CORBA::Boolean_out queueEmpty, const char*) override {
    queueEmpty = true;
    return 7;
  }
  void Detach(Nim::SubscriberID, CORBA::Boolean) override {}
  CORBA::Boolean SetMode(Nim::SEState) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: interface_peer PORT\n");
    return 2;
  }
  const std::string endpoint = std::string("giop:tcp:127.0.0.1:") + argv[1];
  nim::orb::OrbArgs args({argv[0], "-ORBendPoint", endpoint});
  CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
  CORBA::Object_var obj = orb->resolve_initial_references("omniINSPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);

  EchoCallback callback;
  StubRouter router;
  PortableServer::ObjectId_var cb_id = PortableServer::string_to_ObjectId("Callback");
  PortableServer::ObjectId_var rt_id = PortableServer::string_to_ObjectId("Router");
  poa->activate_object_with_id(cb_id, &callback);
  poa->activate_object_with_id(rt_id, &router);
  PortableServer::POAManager_var mgr = poa->the_POAManager();
  mgr->activate();
  std::printf("READY\n");
  std::fflush(stdout);
  orb->run();
  return 0;
}
