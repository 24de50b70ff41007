// The DSM host processes: restarting a DSM's server through the activator,
// noting which host process serves which DSM, and ending a host that does
// not stop by itself.
#include <activator.hh>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "admin/devices/device_mgr_impl.h"
#include "client/started_server.h"
#include "orb/call_timeout.h"
#include "process/process_list.h"
#include "protocol/messenger.h"
#include "server/corba_server.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

}  // namespace

void DeviceMgr_impl::SetHostProgram(std::string path) {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  m_hostProgram = std::move(path);
}

void DeviceMgr_impl::SetImplRepoService(CORBA::Object_ptr activator) {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  m_imr = CORBA::Object::_duplicate(activator);
}

CORBA::Object_ptr DeviceMgr_impl::ImplRepoService() {
  {
    std::lock_guard<std::recursive_mutex> lock(pid_lock_);
    if (!CORBA::is_nil(m_imr)) return CORBA::Object::_duplicate(m_imr);
  }
  try {
    return m_orb->resolve_initial_references("ImplRepoService");
  } catch (const CORBA::Exception&) {
    return CORBA::Object::_nil();
  }
}

std::map<std::string, std::string> DeviceMgr_impl::PidMap() {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  return m_pidMap;
}

bool DeviceMgr_impl::ActivateViaIMR(const std::string& name) {
  if (CORBA::is_nil(m_orb)) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Unable to perform IMR startup - no ORB reference.");
    return false;
  }
  CORBA::Object_var imr = ImplRepoService();
  if (CORBA::is_nil(imr)) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Unable to perform IMR startup - no IMR reference.");
    return false;
  }
  // The servant's naming context is the service's "NameService".
  bool have_naming = false;
  try {
    std::lock_guard<std::recursive_mutex> lock(resolve_lock_);
    have_naming = !CORBA::is_nil(NamingContext());
  } catch (const CORBA::Exception&) {
  }
  if (!have_naming) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Unable to perform IMR startup - no NS reference.");
    return false;
  }
  try {
    orb::ScopedCallTimeout bound(m_timings.activator_call_bound);
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(imr);
    if (CORBA::is_nil(admin)) throw CORBA::BAD_PARAM();
    try {
      admin->shutdown_server(name.c_str());
    } catch (const CORBA::Exception&) {
      // A server that does not run needs no shutdown.
    }
    admin->activate(name.c_str());
  } catch (const NimActivator::ActivationFailed& e) {
    ConvertMessage(msg::MSG_WARNING, "Unable to perform IMR startup - activation error. (%s)", e.reason.in());
    return false;
  } catch (const CORBA::Exception& e) {
    ConvertMessage(msg::MSG_WARNING, "Unable to perform IMR startup - activation error. (%s)", e._name());
    return false;
  }
  ConvertMessage(msg::MSG_TRACE, "%s", "IMR activation appeared normal.");
  return true;
}

DeviceMgr_impl::ActivatorView DeviceMgr_impl::AskActivator(const std::string& name,
                                                         std::chrono::milliseconds bound) {
  ActivatorView view;
  CORBA::Object_var imr = ImplRepoService();
  if (CORBA::is_nil(imr)) return view;
  view.answer = ActivatorView::Answer::kNoAnswer;
  const auto came = std::chrono::steady_clock::now();
  const auto deadline = came + bound;
  std::unique_lock<std::mutex> lock(query_lock_);
  std::shared_ptr<ActivatorQuery> query;
  for (;;) {
    query = query_;
    if (query && query->asked >= came) break;  // asked since: its answer will do
    if (query) {
      // An earlier question: once it is answered, a new one is asked.
      if (!query_done_.wait_until(lock, deadline, [&] { return query->done; })) return view;
      continue;
    }
    // The thread of the last question has ended or ends now.
    if (query_thread_.joinable()) {
      std::thread done = std::move(query_thread_);
      lock.unlock();
      done.join();
      lock.lock();
      continue;
    }
    query = std::make_shared<ActivatorQuery>();
    query->asked = std::chrono::steady_clock::now();
    const std::chrono::milliseconds call_bound = m_timings.naming_bound;
    NimActivator::Administration_var admin = NimActivator::Administration::_unchecked_narrow(imr);
    try {
      query_thread_ = std::thread([this, query, admin, call_bound]() mutable {
        NimActivator::ServerInfoList_var list;
        bool answered = false;
        try {
          orb::ScopedCallTimeout timeout(call_bound);
          list = admin->list();
          answered = true;
        } catch (const CORBA::Exception&) {
          // Unreachable, or no answer within the bound.
        }
        std::lock_guard<std::mutex> done(query_lock_);
        query->list = list._retn();
        query->answered = answered;
        query->done = true;
        if (query_ == query) query_.reset();
        query_done_.notify_all();
      });
    } catch (const std::system_error&) {
      return view;
    }
    query_ = query;
    break;
  }
  if (!query_done_.wait_until(lock, deadline, [&] { return query->done; }) || !query->answered) return view;
  view.answer = ActivatorView::Answer::kAnswered;
  const NimActivator::ServerInfoList& list = query->list.in();
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    const NimActivator::ServerInfo& s = list[i];
    const int pid = s.state == NimActivator::RUNNING ? static_cast<int>(s.pid) : 0;
    if (name != s.name.in()) {
      if (pid > 0) view.others.push_back(pid);
      continue;
    }
    view.listed = true;
    view.pid = pid;
    if (s.args.length() > 0) view.program = s.args[0].in();
  }
  return view;
}

int DeviceMgr_impl::HostNamedByActivator(const ActivatorView& view, const std::string& name,
                                         const std::string& host_program, process::ProcessIdentity* identity) {
  if (view.pid <= 0) return 0;
  const auto slash = host_program.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : host_program.substr(0, slash);
  const std::string program = view.program.find('/') == std::string::npos ? folder + "/" + view.program
                                                                           : view.program;
  *identity = process::IdentifyProcess(view.pid);
  if (activator::StartedAsServer(view.pid, *identity, name) || process::RunsProgramOfName(*identity, program)) {
    return view.pid;
  }
  ConvertMessage(msg::MSG_WARNING, "The activator names pid %d for %s, which does not run %s.", view.pid,
                 name.c_str(), program.c_str());
  return 0;
}

bool DeviceMgr_impl::PidHeld(int pid, const std::string& except) const {
  const std::string text = std::to_string(pid);
  for (const auto& entry : m_pidMap) {
    if (entry.first != except && entry.second == text) return true;
  }
  return false;
}

void DeviceMgr_impl::CapturePID(const std::string& name, bool newlyActivated,
                                std::chrono::steady_clock::time_point deadline) {
  std::string host_program;
  int own_pid = 0;
  process::ProcessIdentity own_identity;
  {
    std::lock_guard<std::recursive_mutex> lock(pid_lock_);
    host_program = m_hostProgram;
    const auto own = m_pidMap.find(name);
    const auto own_known = m_pidIdentity.find(name);
    if (own != m_pidMap.end() && own_known != m_pidIdentity.end()) {
      own_pid = std::atoi(own->second.c_str());
      own_identity = own_known->second;
    }
  }
  // The host processes are listed before the activator is asked: a host it
  // runs for another server is then either in its answer or not yet
  // started when the list was taken.
  const std::vector<int> hosts = process::ProcessesOf(host_program);
  // The activator is asked without the pid lock, and no longer than the
  // caller has left: StopDS and StartDS of other clients need the lock.
  std::chrono::milliseconds bound = m_timings.naming_bound;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bound = std::max(std::min(bound, left), std::chrono::milliseconds(1));
  }
  const bool out_of_time = std::chrono::steady_clock::now() >= deadline;
  ActivatorView view;
  view.answer = ActivatorView::Answer::kNoAnswer;
  if (!out_of_time) view = AskActivator(name, bound);

  int found = 0;
  process::ProcessIdentity identity;
  std::vector<int> candidates;
  if (view.answer == ActivatorView::Answer::kAnswered && view.listed) {
    // The activator knows which process announced itself under the name:
    // that one, when it is the server the activator started for the name
    // (through a wrapper script that execs the host too) or runs the
    // program registered for it from any folder; never a guess for a
    // server the activator reports.
    found = HostNamedByActivator(view, name, host_program, &identity);
  } else if (view.answer != ActivatorView::Answer::kNoAnswer && own_pid > 0 &&
             process::IsSameProcess(own_pid, own_identity)) {
    // A host the activator does not know, noted before and still running:
    // it is still the DSM's host.
    found = own_pid;
    identity = own_identity;
  } else if (view.answer != ActivatorView::Answer::kNoAnswer) {
    // A host the activator does not know (started by hand, or no activator):
    // the host processes, less those the activator runs for other servers.
    for (int pid : hosts) {
      if (std::find(view.others.begin(), view.others.end(), pid) == view.others.end()) candidates.push_back(pid);
    }
  } else if (out_of_time) {
    ConvertMessage(msg::MSG_WARNING, "No time was left to ask the activator for %s; its host pid is not noted.",
                   name.c_str());
  } else {
    ConvertMessage(msg::MSG_WARNING, "The activator did not answer for %s; its host pid is not noted.",
                   name.c_str());
  }

  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  if (found > 0 && found != own_pid && PidHeld(found, name)) {
    // The activator says which server the process announced itself for:
    // another entry holding it was a guess, and is dropped.
    const std::string text = std::to_string(found);
    for (auto it = m_pidMap.begin(); it != m_pidMap.end();) {
      if (it->first != name && it->second == text) {
        ConvertMessage(msg::MSG_WARNING, "Pid %d runs %s, not %s: dropped from the PID map.", found, name.c_str(),
                       it->first.c_str());
        m_pidIdentity.erase(it->first);
        it = m_pidMap.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int pid : candidates) {
    if (found > 0) break;
    if (PidHeld(pid, std::string())) continue;
    identity = process::IdentifyProcess(pid);
    if (identity.Known()) found = pid;
  }
  if (found <= 0 || !identity.Known()) {
    if (newlyActivated) {
      ConvertMessage(msg::MSG_WARNING, "Could not retrieve PID for newly activated DSM: %s", name.c_str());
    } else {
      ConvertMessage(msg::MSG_WARNING,
                     "Could not retrieve PID for newly activated INVALID DSM: %s .This is OK provided a PID is "
                     "already associated with %s in the PID map.",
                     name.c_str(), name.c_str());
    }
    return;
  }
  RemovePID(name);
  m_pidMap[name] = std::to_string(found);
  m_pidIdentity[name] = identity;
}

void DeviceMgr_impl::RemovePID(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  m_pidMap.erase(name);
  m_pidIdentity.erase(name);
}

void DeviceMgr_impl::DumpPIDMap() {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  ConvertMessage(msg::MSG_INFO, "%s", "DSM PID MAP CONTENTS:\n");
  for (const auto& entry : m_pidMap) {
    ConvertMessage(msg::MSG_INFO, "DSM NAME: %s -- PID #: %s\n", entry.first.c_str(), entry.second.c_str());
  }
}

void DeviceMgr_impl::CheckPIDMap() {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  const size_t hosts = process::ProcessesOf(m_hostProgram).size();
  ConvertMessage(msg::MSG_INFO, "STATUS CHECK: # DSMs in PID MAP: %d  | # Wolvins processes: %d",
                 static_cast<int>(m_pidMap.size()), static_cast<int>(hosts));
}

bool DeviceMgr_impl::ShutdownProcess(const std::string& name) {
  std::string pid;
  std::string host_program;
  {
    std::lock_guard<std::recursive_mutex> lock(pid_lock_);
    const auto it = m_pidMap.find(name);
    if (it != m_pidMap.end()) pid = it->second;
    host_program = m_hostProgram;
  }
  if (pid.empty()) {
    // No host was noted (its pid could not be taken when it started): one
    // the activator still runs for the name is ended all the same, so that
    // true means that no host of the DSM runs.
    const ActivatorView view = AskActivator(name, m_timings.naming_bound);
    if (view.answer == ActivatorView::Answer::kNoAnswer) {
      ConvertMessage(msg::MSG_WARNING, "The activator did not answer for %s; whether its host still runs is not known.",
                     name.c_str());
      return false;
    }
    process::ProcessIdentity identity;
    const int found = view.answer == ActivatorView::Answer::kAnswered && view.listed
                          ? HostNamedByActivator(view, name, host_program, &identity)
                          : 0;
    if (found <= 0 || !identity.Known()) return true;
    std::lock_guard<std::recursive_mutex> lock(pid_lock_);
    pid = std::to_string(found);
    m_pidMap[name] = pid;
    m_pidIdentity[name] = identity;
  }
  const bool ended = ForceKillProcess(pid, name);
  RemovePID(name);
  return ended;
}

bool DeviceMgr_impl::EnablePrivilege(int pid) { return process::MaySignal(pid); }

bool DeviceMgr_impl::ForceKillProcess(const std::string& pidText, const std::string& name) {
  int pid = 0;
  try {
    pid = std::stoi(pidText);
  } catch (const std::exception&) {
    pid = 0;
  }
  process::ProcessIdentity identity;
  bool shared = false;
  {
    std::lock_guard<std::recursive_mutex> lock(pid_lock_);
    // Only the process noted for the DSM: a pid that names another one now
    // finds it gone.
    const auto known = m_pidIdentity.find(name);
    if (known != m_pidIdentity.end()) identity = known->second;
    shared = PidHeld(pid, name);
  }
  if (pid <= 0 || !identity.Known()) {
    ConvertMessage(msg::MSG_WARNING, "E:1 Could not set access rights to verify process stopped for %s \n",
                   name.c_str());
    RemovePID(name);
    return false;
  }
  if (shared) {
    // Two DSMs cannot share a host: which one the pid belongs to is not
    // known, so it is ended for neither.
    ConvertMessage(msg::MSG_WARNING, "Forced SHUTDOWN for %s: Pid: %d was NOT executed: another DSM holds it.\n",
                   name.c_str(), pid);
    RemovePID(name);
    return false;
  }
  // The signals and the waits run without the lock: other DSMs' starts and
  // stops go on meanwhile.
  switch (process::CompareProcess(pid, identity)) {
    case process::Match::kGone:
      // Gone, or the id now belongs to another process: it ended by itself.
      ConvertMessage(msg::MSG_TRACE,
                     "Forced SHUTDOWN for %s: Pid: %d was NOT executed. Error:[%d] %s. It was shutdown gracefully.\n",
                     name.c_str(), pid, 3, "The process had already ended");
      return true;
    case process::Match::kUnknown:
      ConvertMessage(msg::MSG_WARNING,
                     "Forced SHUTDOWN for %s: Pid: %d was NOT executed: the process cannot be told from another.\n",
                     name.c_str(), pid);
      RemovePID(name);
      return false;
    case process::Match::kSame:
      break;
  }
  if (!EnablePrivilege(pid)) {
    ConvertMessage(msg::MSG_WARNING, "E:2 Could not set access rights to verify process stopped for %s \n",
                   name.c_str());
    RemovePID(name);
    return false;
  }
  process::SignalIfSame(pid, identity, false);
  const auto ended = [&] { return process::IsGone(pid, identity); };
  const auto deadline = std::chrono::steady_clock::now() + m_timings.kill_grace;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended()) {
    process::SignalIfSame(pid, identity, true);
    const auto kill_deadline = std::chrono::steady_clock::now() + m_timings.kill_grace;
    while (!ended() && std::chrono::steady_clock::now() < kill_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!ended()) {
    ConvertMessage(msg::MSG_ERROR, "Forced SHUTDOWN for %s: Pid: %d failed: the process did not end.\n",
                   name.c_str(), pid);
    return false;
  }
  ConvertMessage(msg::MSG_TRACE, "Forced SHUTDOWN for %s: Pid: %d was successfull.\n", name.c_str(), pid);
  return true;
}

}  // namespace nim::admin
