// A DSM host in a process of its own that serves a scripted DSM and its
// state reporter, bound in the naming service of -ORBInitRef NameService=...
//
//   dsm_host_stand_in [ORB options] --name NAME [--state STATE] [--pin-state]
//                     [--answer OP=ANSWER]... [--transient-isa N] [--ignore-exit]
//                     [--announce] [--control] [--ignore-term] [--sync-for MS]
//
// ANSWER is "true", "false" or "fail:REASON" (a DSMFailure), optionally
// followed by "@MS" to answer after that many milliseconds. Operations not
// scripted answer true. STATE (default detached) is what GetState reports
// first, by its enumerator name ("null", "busy", ...); successful calls move
// it as a DSM would unless --pin-state keeps it. The first N questions
// "_is_a" raise TRANSIENT, as a host still starting does. Exit ends the
// process one second later unless --ignore-exit. Prints "READY <IOR>" once
// bound, then "CALL <operation>" for every call. --announce tells the
// activator of -ORBInitRef ImplRepoService=... that the server NAME runs in
// this process, as a host started by hand does, and with --control hands it
// a control object, so that the activator can forward calls through an
// indirect reference and shut the host down; --ignore-term makes SIGTERM
// do nothing, as a hung host. With --sync-for a successful Sync reports
// synchronizing for MS milliseconds, then the state before it. Initialize
// prints "LINE <text>" for each configuration line after its CALL line, and
// leaves a DSM past detached in its state (a re-initialisation);
// "--answer GetState=true@MS" delays the reporter's answers. With
// --usr1-state STATE, SIGUSR1 makes the DSM report STATE from then on, as a
// host whose router went away reports routerError; it prints "STATE STATE".
#include <signal.h>
#include <unistd.h>

#include <activator.hh>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orb/naming.h"
#include "support/test_orb.h"

#include <dsm.hh>

namespace {

const char* const kStateNames[] = {"null",    "detached",    "ready",       "synchronizing", "running",
                                   "paused",  "deviceError", "routerError", "invalid",       "busy"};

bool ParseState(const std::string& text, Nim::DSMState* state) {
  for (int i = 0; i < 10; ++i) {
    if (text == kStateNames[i]) {
      *state = static_cast<Nim::DSMState>(i);
      return true;
    }
  }
  return false;
}

struct Answer {
  enum Kind { kTrue, kFalse, kFail } kind = kTrue;
  std::string reason;
  std::chrono::milliseconds delay{0};
};

bool ParseAnswer(const std::string& text, Answer* answer) {
  std::string body = text;
  const auto at = body.find('@');
  if (at != std::string::npos) {
    answer->delay = std::chrono::milliseconds(std::atol(body.c_str() + at + 1));
    body.resize(at);
  }
  if (body == "true") {
    answer->kind = Answer::kTrue;
  } else if (body == "false") {
    answer->kind = Answer::kFalse;
  } else if (body.compare(0, 5, "fail:") == 0) {
    answer->kind = Answer::kFail;
    answer->reason = body.substr(5);
  } else {
    return false;
  }
  return true;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// state_ is guarded by mutex_; the script is fixed before the ORB serves.
class StandInDsm : public POA_Nim::DSM {
 public:
  StandInDsm(std::map<std::string, Answer> answers, Nim::DSMState state, bool pin, int transient_isa,
             bool ignore_exit, std::chrono::milliseconds sync_for)
      : answers_(std::move(answers)), state_(state), pin_(pin), transient_isa_(transient_isa),
        ignore_exit_(ignore_exit), sync_for_(sync_for) {}

  CORBA::Boolean _is_a(const char* id) override {
    Say(std::string("CALL _is_a ") + id);
    if (transient_isa_.fetch_sub(1) > 0) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    return POA_Nim::DSM::_is_a(id);
  }

  Nim::StateReporter_ptr GetReporter() override {
    Say("CALL GetReporter");
    return Nim::StateReporter::_duplicate(reporter_.in());
  }
  CORBA::Boolean AttachRouter(Nim::Router_ptr) override { return Apply("AttachRouter", Nim::ready); }
  CORBA::Boolean Initialize(const Nim::DataStoreInfo& info) override {
    Say(std::string("CALL Initialize ") + info.DSID.in());
    for (CORBA::ULong i = 0; i < info.ConfigData.length(); ++i) Say(std::string("LINE ") + info.ConfigData[i].in());
    // As a DSM host: a first configuration leaves it detached, one given
    // again (re-initialised) leaves it in the state it is in.
    Nim::DSMState next = Nim::detached;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != Nim::null && state_ != Nim::detached) next = state_;
    }
    return Apply("Initialize", next, false);
  }
  void DetachRouter(CORBA::Boolean queueAtRouter) override {
    Say(std::string("CALL DetachRouter ") + (queueAtRouter ? "keeping" : "dropping") + " its queue");
    Apply("DetachRouter", Nim::detached, false);
  }
  CORBA::Boolean Sync(const Nim::SeqStr&, CORBA::Boolean) override {
    Nim::DSMState before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = state_;
    }
    if (!Apply("Sync", Nim::synchronizing)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sync_for_.count() > 0 && !pin_) {
      sync_end_ = std::chrono::steady_clock::now() + sync_for_;
      after_sync_ = before;
    }
    return true;
  }
  CORBA::Boolean Run() override { return Apply("Run", Nim::running); }
  CORBA::Boolean Pause() override { return Apply("Pause", Nim::paused); }
  CORBA::Boolean Resume() override { return Apply("Resume", Nim::running); }
  CORBA::Boolean Exit() override {
    const bool answer = Apply("Exit", Nim::null);
    if (!ignore_exit_) exit_requested_ = true;
    return answer;
  }
  Nim::DSMState State() {
    auto delay = answers_.find("GetState");
    if (delay != answers_.end() && delay->second.delay.count() > 0) std::this_thread::sleep_for(delay->second.delay);
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == Nim::synchronizing && sync_end_ && std::chrono::steady_clock::now() >= *sync_end_) {
      state_ = after_sync_;
      sync_end_.reset();
    }
    Say(std::string("CALL GetState ") + kStateNames[state_]);
    return state_;
  }
  void RequestExit() { exit_requested_ = true; }
  void SetState(Nim::DSMState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }

  void SetReporter(Nim::StateReporter_ptr reporter) { reporter_ = Nim::StateReporter::_duplicate(reporter); }
  bool exit_requested() const { return exit_requested_; }

 private:
  // Without `say` the caller printed the CALL line itself.
  bool Apply(const char* operation, Nim::DSMState next, bool say = true) {
    if (say) Say(std::string("CALL ") + operation);
    Answer answer;
    auto it = answers_.find(operation);
    if (it != answers_.end()) answer = it->second;
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (answer.kind == Answer::kFail) throw Nim::DSMFailure(answer.reason.c_str());
    if (answer.kind == Answer::kFalse) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pin_) state_ = next;
    return true;
  }

  const std::map<std::string, Answer> answers_;
  std::mutex mutex_;
  Nim::DSMState state_;
  const bool pin_;
  std::atomic<int> transient_isa_;
  const bool ignore_exit_;
  const std::chrono::milliseconds sync_for_;
  std::optional<std::chrono::steady_clock::time_point> sync_end_;  // guarded by mutex_
  Nim::DSMState after_sync_ = Nim::ready;                           // guarded by mutex_
  std::atomic<bool> exit_requested_{false};
  Nim::StateReporter_var reporter_;
};

class StandInReporter : public POA_Nim::StateReporter {
 public:
  explicit StandInReporter(StandInDsm& dsm) : dsm_(dsm) {}
  Nim::DSMState GetState() override { return dsm_.State(); }

 private:
  StandInDsm& dsm_;
};

// Lets the activator forward to the DSM and end the host.
class StandInControl : public POA_NimActivator::ServerControl {
 public:
  StandInControl(StandInDsm& dsm, CORBA::Object_ptr obj) : dsm_(dsm), obj_(CORBA::Object::_duplicate(obj)) {}
  void shutdown() override {
    Say("CALL shutdown");
    dsm_.RequestExit();
  }
  CORBA::Object_ptr live_reference(const char*) override { return CORBA::Object::_duplicate(obj_.in()); }

 private:
  StandInDsm& dsm_;
  CORBA::Object_var obj_;
};

volatile sig_atomic_t g_usr1 = 0;
void OnUsr1(int) { g_usr1 = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> orb_args;
  std::map<std::string, Answer> answers;
  std::string name;
  Nim::DSMState state = Nim::detached;
  Nim::DSMState usr1_state = Nim::detached;
  bool on_usr1 = false;
  bool pin = false;
  bool ignore_exit = false;
  bool announce = false;
  bool control = false;
  int transient_isa = 0;
  std::chrono::milliseconds sync_for{0};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pin-state") {
      pin = true;
      continue;
    }
    if (arg == "--ignore-exit") {
      ignore_exit = true;
      continue;
    }
    if (arg == "--announce") {
      announce = true;
      continue;
    }
    if (arg == "--control") {
      control = true;
      continue;
    }
    if (arg == "--ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value: %s\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (arg.compare(0, 4, "-ORB") == 0) {
      orb_args.push_back(arg);
      orb_args.push_back(value);
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--state") {
      ok = ParseState(value, &state);
    } else if (arg == "--usr1-state") {
      ok = on_usr1 = ParseState(value, &usr1_state);
    } else if (arg == "--sync-for") {
      sync_for = std::chrono::milliseconds(std::atol(value.c_str()));
    } else if (arg == "--transient-isa") {
      transient_isa = std::atoi(value.c_str());
    } else if (arg == "--answer") {
      const auto eq = value.find('=');
      Answer answer;
      ok = eq != std::string::npos && ParseAnswer(value.substr(eq + 1), &answer);
      if (ok) answers[value.substr(0, eq)] = answer;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad option: %s %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "--name is required\n");
    return 2;
  }
  if (on_usr1) ::signal(SIGUSR1, OnUsr1);
  CORBA::ORB_ptr orb = nim::test::TestOrb(orb_args);
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  PortableServer::Servant_var<StandInDsm> dsm = new StandInDsm(answers, state, pin, transient_isa, ignore_exit, sync_for);
  PortableServer::ObjectId_var id = poa->activate_object(dsm.in());
  CORBA::Object_var obj = poa->id_to_reference(id.in());
  PortableServer::Servant_var<StandInReporter> reporter = new StandInReporter(*dsm.in());
  PortableServer::ObjectId_var reporter_id = poa->activate_object(reporter.in());
  CORBA::Object_var reporter_obj = poa->id_to_reference(reporter_id.in());
  Nim::StateReporter_var reporter_ref = Nim::StateReporter::_narrow(reporter_obj);
  dsm->SetReporter(reporter_ref.in());
  try {
    CosNaming::NamingContext_var naming = nim::orb::RootNamingContext(orb);
    nim::orb::BindName(naming.in(), name, obj.in());
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "cannot bind %s: %s\n", name.c_str(), ex._name());
    return 1;
  }
  if (announce) {
    try {
      CORBA::Object_var imr = orb->resolve_initial_references("ImplRepoService");
      NimActivator::Administration_var admin = NimActivator::Administration::_narrow(imr);
      NimActivator::ServerControl_var control_ref;
      if (control) {
        PortableServer::Servant_var<StandInControl> servant = new StandInControl(*dsm.in(), obj.in());
        PortableServer::ObjectId_var control_id = poa->activate_object(servant.in());
        CORBA::Object_var control_obj = poa->id_to_reference(control_id.in());
        control_ref = NimActivator::ServerControl::_narrow(control_obj);
      }
      admin->server_running(name.c_str(), static_cast<CORBA::Long>(::getpid()), control_ref.in());
    } catch (const CORBA::Exception& ex) {
      std::fprintf(stderr, "cannot announce %s: %s\n", name.c_str(), ex._name());
      return 1;
    }
  }
  CORBA::String_var ior = orb->object_to_string(obj.in());
  Say(std::string("READY ") + ior.in());
  // The ORB serves on its own threads; the main thread waits for Exit.
  while (!dsm->exit_requested()) {
    if (on_usr1 && g_usr1 != 0) {
      g_usr1 = 0;
      dsm->SetState(usr1_state);
      Say(std::string("STATE ") + kStateNames[usr1_state]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Say("EXIT");
  orb->shutdown(true);
  orb->destroy();
  return 0;
}
