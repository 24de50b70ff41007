// A peer process for the wire tests: serves a DSMCallback and a
// RouterController under fixed object keys ("Callback", "Router") on
// 127.0.0.1:<port>, and prints READY when it serves.
//
// It also serves the administration interfaces: "DeviceMgr", "ConfigMgr",
// "SchedMgr" and "SecurityMgr" keep the records they are given and hand
// them back (StartDS then ListActiveDS, SaveMailTarget then ListMailTargets,
// addEvent then listEvents, addUserProfile then listProfiles; msg keeps its
// text for getSEName); "ServiceCB" holds SetState at the gate.
//
// DSMCallback::Update answers `modified`, echoing the change back: msgText
// holds the change's scalar members, each as "<length>:<bytes>", and
// msgObjects its value lines. OID "fail" raises DSMFailure with the context
// text as reason; OID "sleep:<ms>" sleeps first; OIDs "gate:close" and
// "gate:open" shut and open the gate. NotifyResult is held at the gate.
//
// A call held at the gate waits until it opens (30 s at most), then prints
// "<operation> ended", so that a test can tell a caller that came back
// while the call was still held from one that waited for it.
#include <change_flow.hh>
#include <sync_engine.hh>
// glibc's <sys/sysmacros.h> defines these as macros; RefDat has members so named.
#undef major
#undef minor
#include <admin.hh>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "peer_orb.h"

namespace {

// Holds servant calls back until a test lets them go. The thread waiting in Pass gives up the
// mutex while it waits, so an Update call on another thread can get in and change the flag. The
// gate starts open, so calls run straight through until a test shuts it.
class Gate {
 public:
  void Set(bool open) {
    {
      // The inner scope drops the lock before the notify, so a woken waiter can take the mutex at
      // once.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }
  void Pass(const char* operation) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before any waiting, so an open gate costs no delay, and again
      // after each wake-up, so a spurious one does not let the call through. The result is
      // ignored: after 30 s the call goes on as if the gate had opened, and no thread stays held
      // for good.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
    std::printf("%s ended\n", operation);
    // Output to a pipe is buffered in blocks; without the flush the line could stay in this
    // process while the test waits for it.
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

Gate& TheGate() {
  // Built on first use, which the language makes safe when several ORB threads arrive together.
  // EchoCallback and HeldServiceCB share this one gate, so shutting it holds NotifyResult and
  // SetState alike.
  static Gate gate;
  return gate;
}

// The length counts bytes, so a field may itself hold colons, digits or high bytes: "a:b" becomes
// "3:a:b" and an empty field "0:". Fields in the test undoes this.
void Append(std::string& out, const std::string& field) {
  out += std::to_string(field.size()) + ":" + field;
}

class EchoCallback : public POA_Nim::DSMCallback {
 public:
  // The OID selects the special behaviour. Sleeping and gate calls then fall through to the
  // ordinary echo, so their callers get `modified` as well; "fail" is the one OID that leaves
  // early.
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) override {
    const std::string oid(cd.OID.in());
    if (oid.rfind("sleep:", 0) == 0) {
      // The 6 skips "sleep:", so "sleep:1500" waits 1500 ms. The sleep blocks the thread serving
      // this call, which is what makes the caller wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(oid.c_str() + 6)));
    }
    if (oid == "gate:close" || oid == "gate:open") TheGate().Set(oid == "gate:open");
    // Thrown before the message is allocated, so there is nothing to release on this path.
    if (oid == "fail") throw Nim::DSMFailure(cd.trans_context.in());
    // An out structure is allocated by the servant and handed to the ORB, which frees it after
    // writing the reply.
    msg = new Nim::UpdateMsg;
    msg->m_msgType = Nim::addedValue;
    std::string text;
    // The order of these eight fields is a contract with ExpectEchoed, which reads them as f[0] to
    // f[7]. Numbers travel as decimal text, so a transID of -1 becomes "2:-1".
    Append(text, std::to_string(cd.transID));
    Append(text, cd.trans_context.in());
    Append(text, cd.source_name.in());
    Append(text, std::to_string(cd.source_id));
    Append(text, cd.sub_source.in());
    Append(text, cd.username.in());
    Append(text, cd.userpwd.in());
    Append(text, oid);
    // Assigning a const char* makes the member copy the bytes; the local buffer is gone once the
    // method returns.
    msg->msgText = text.c_str();
    // Copies the sequence with its strings, so the reply does not depend on the request's
    // argument, which the ORB owns.
    msg->msgObjects = cd.valStrings;
    return Nim::modified;
  }
  void NotifySEState(Nim::SEState) override {}
  CORBA::Boolean ChangeRouter(Nim::Router_ptr r) override { return !CORBA::is_nil(r); }
  void NotifyResult(const Nim::ChangeDescriptor&, Nim::UpdateResult) override { TheGate().Pass("NotifyResult"); }
  Nim::SubscriptionSeq* GetSubscription() override {
    // The caller owns a returned sequence; for a remote call that is the ORB, which deletes it
    // after marshalling.
    auto* seq = new Nim::SubscriptionSeq;
    seq->length(1);
    (*seq)[0].gwTypeName = "User";
    (*seq)[0].Constraints = "";
    return seq;
  }
};

// Gives fixed or computed answers that the test can predict, and keeps no state.
class StubRouter : public POA_Nim::RouterController {
 public:
  Nim::TransID Notify(Nim::SubscriberID, const Nim::ChangeDescriptor& cd) override {
    // The answer depends on the argument, so a right result shows that both directions were
    // marshalled: 41 comes back as 42.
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

// Keeps what it is given and hands it back.
class RecordingDeviceMgr : public POA_Nim::DeviceMgr {
 public:
  CORBA::Boolean AttachDS(const Nim::DSInfo&, const Nim::SEInfo&) override { return false; }
  CORBA::Boolean DetachDS(const Nim::DSInfo&, CORBA::Boolean) override { return false; }
  // Returns a copy because the ORB deletes what it is given; the servant's own list has to survive
  // for later calls.
  Nim::DSInfoSeq* ListActiveDS() override { return new Nim::DSInfoSeq(started_); }
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean Synchronize(const Nim::DSInfo&, const Nim::SeqStr&, CORBA::Boolean, CORBA::Boolean) override {
    return false;
  }
  Nim::SESeq* ListActiveSE() override { return new Nim::SESeq; }
  CORBA::Boolean InitializeSE(const Nim::SEInfo&, const Nim::SeqStr&) override { return false; }
  CORBA::Boolean InitializeDS(const Nim::DSInfo&, const Nim::SeqStr&) override { return false; }
  CORBA::Boolean StartDS(const Nim::DSInfo& dsm) override {
    // Growing the length keeps the records already there. Nothing removes one, so the list lives
    // as long as the process and the newest record is last, which is where the tests look.
    const CORBA::ULong n = started_.length();
    started_.length(n + 1);
    started_[n] = dsm;
    return true;
  }
  CORBA::Boolean StartInitDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean StopDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean PauseSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean ResumeSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean PauseDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean ResumeDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean RunDS(const Nim::DSInfo&) override { return false; }
  void SetServiceCB(Nim::ServiceCB_ptr) override {}
  void ReleaseServiceCB() override {}
  Nim::DSInfoSeq* PollDevices() override { return new Nim::DSInfoSeq(started_); }
  Nim::DSInfoSeq* PollDevicesLite() override { return new Nim::DSInfoSeq; }
  Nim::SESeq* ListGoalSE() override { return new Nim::SESeq; }
  Nim::DSMState getCurrentStateEx(const char*) override { return Nim::null; }
  // The ORB frees a returned string with the CORBA allocator, so it must come from string_dup and
  // not be the member's own buffer.
  char* getSEName() override { return CORBA::string_dup(last_msg_.c_str()); }
  // Joins both arguments so that one string shows whether each arrived: type 2 with "from the
  // wire" is kept as "2:from the wire".
  void msg(CORBA::Long type, const char* text) override { last_msg_ = std::to_string(type) + ":" + text; }
  void setStateAgent(Nim::IStateAgent_ptr) override {}
  CORBA::Boolean isResetFlag() override { return true; }
  void setResetFlag() override {}

 private:
  Nim::DSInfoSeq started_;
  std::string last_msg_;
};

// Mail targets are the one kind of record kept here. The other operations that return something
// answer false or an empty sequence, not a null pointer, which the C++ mapping does not allow as a
// result.
class RecordingConfigMgr : public POA_Nim::ConfigMgr {
 public:
  CORBA::Boolean DefineDS(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean DeleteDS(const Nim::DSInfo&) override { return false; }
  Nim::DSInfoSeq* ListDefinedDS() override { return new Nim::DSInfoSeq; }
  CORBA::Boolean DefineDSType(const Nim::DSType&) override { return false; }
  CORBA::Boolean DeleteDSType(const Nim::DSType&) override { return false; }
  Nim::DSTypeSeq* ListDSTypes() override { return new Nim::DSTypeSeq; }
  Nim::SeqStr* GetConfiguration(const char*, Nim::DeviceClass) override { return new Nim::SeqStr; }
  Nim::SeqStr* GetConfigurationExp(const char*, Nim::DeviceClass) override { return new Nim::SeqStr; }
  CORBA::Boolean SetConfiguration(const char*, Nim::DeviceClass, const Nim::SeqStr&) override { return false; }
  CORBA::Boolean DeleteConfiguration(const char*, Nim::DeviceClass) override { return false; }
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass) override { return new Nim::SeqStr; }
  CORBA::Boolean DefineSE(const Nim::SEInfo&) override { return false; }
  CORBA::Boolean DeleteSE(const Nim::SEInfo&) override { return false; }
  Nim::SESeq* ListDefinedSE() override { return new Nim::SESeq; }
  Nim::RefDatSeq* GetAllRefData() override { return new Nim::RefDatSeq; }
  CORBA::Boolean SetRefData(const Nim::RefDatSeq&) override { return false; }
  CORBA::Boolean DeleteRefData(const Nim::RefDat&) override { return false; }
  Nim::SeqStr* GetGWMessages() override { return new Nim::SeqStr; }
  CORBA::Boolean ClearGWMsgLog() override { return false; }
  Nim::MailTargetSeq* ListMailTargets() override { return new Nim::MailTargetSeq(targets_); }
  // Replaces the whole list, while SaveMailTarget adds to its end.
  void SetMailTargets(const Nim::MailTargetSeq& targets) override { targets_ = targets; }
  // Appends without comparing IDNumber, so saving a target twice lists it twice.
  void SaveMailTarget(const Nim::MailTarget& target) override {
    const CORBA::ULong n = targets_.length();
    targets_.length(n + 1);
    targets_[n] = target;
  }
  void RemoveMailTarget(const Nim::MailTarget&) override {}
  CORBA::Boolean RegisterDSM(const Nim::DSInfo&) override { return false; }
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo&) override { return false; }

 private:
  Nim::MailTargetSeq targets_;
};

// Keeps events in the order they were added, without looking at eventID, so the last one listed is
// the newest.
class RecordingScheduler : public POA_Nim::GWScheduler {
 public:
  CORBA::Boolean addEvent(const Nim::GWEvent& event) override {
    const CORBA::ULong n = events_.length();
    events_.length(n + 1);
    events_[n] = event;
    return true;
  }
  CORBA::Boolean removeEvent(const Nim::GWEvent&) override { return false; }
  Nim::GWEventSeq* listEvents() override { return new Nim::GWEventSeq(events_); }
  CORBA::Boolean runEvent(CORBA::Long) override { return false; }

 private:
  Nim::GWEventSeq events_;
};

class RecordingSecurityMgr : public POA_Nim::SecurityMgr {
 public:
  // The profile is inout: user and pwd go in, and on a match the whole stored record comes back.
  // The first match wins; without one the argument stays as it was. Making a std::string of one
  // side compares characters, not pointers.
  CORBA::Boolean login(Nim::UserProfile& profile) override {
    for (CORBA::ULong i = 0; i < profiles_.length(); ++i) {
      if (std::string(profiles_[i].user.in()) == profile.user.in() &&
          std::string(profiles_[i].pwd.in()) == profile.pwd.in()) {
        profile = profiles_[i];
        return true;
      }
    }
    return false;
  }
  // Equal profiles are kept side by side; login then finds the earliest.
  CORBA::Boolean addUserProfile(const Nim::UserProfile& profile) override {
    const CORBA::ULong n = profiles_.length();
    profiles_.length(n + 1);
    profiles_[n] = profile;
    return true;
  }
  CORBA::Boolean removeUserProfile(const Nim::UserProfile&) override { return false; }
  Nim::UserProfileSeq* listProfiles() override { return new Nim::UserProfileSeq(profiles_); }

 private:
  Nim::UserProfileSeq profiles_;
};

// SetState is the one call held here; the other two return at once.
class HeldServiceCB : public POA_Nim::ServiceCB {
 public:
  void SetState(const char*, Nim::DSMState) override { TheGate().Pass("SetState"); }
  void SetSEState(const char*, CORBA::Boolean) override {}
  void RelayMessage(const char*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: interface_peer PORT\n");
    return 2;
  }
  nim::test::PeerOrb peer(argv[0], argv[1]);
  // The servants live on main's stack in the same scope as Run, so they stay valid while it
  // serves.
  EchoCallback callback;
  StubRouter router;
  RecordingDeviceMgr device_mgr;
  RecordingConfigMgr config_mgr;
  RecordingScheduler scheduler;
  RecordingSecurityMgr security_mgr;
  HeldServiceCB service_cb;
  // The keys are the object keys that the test puts into its corbaloc URLs and raw requests, so
  // both sides must change together. Everything is registered before Run, so no client meets a
  // missing key.
  peer.Serve("Callback", &callback);
  peer.Serve("Router", &router);
  peer.Serve("DeviceMgr", &device_mgr);
  peer.Serve("ConfigMgr", &config_mgr);
  peer.Serve("SchedMgr", &scheduler);
  peer.Serve("SecurityMgr", &security_mgr);
  peer.Serve("ServiceCB", &service_cb);
  peer.Run();
  return 0;
}
