// The DSM host processes: restarting a DSM's server through the activator,
// noting which host process serves which DSM, and ending a host that does
// not stop by itself.
#include <activator.hh>

#include <thread>

#include "admin/devices/device_mgr_impl.h"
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

int DeviceMgr_impl::ActivatorPid(const std::string& name) {
  try {
    orb::ScopedCallTimeout bound(m_timings.naming_bound);
    CORBA::Object_var imr = ImplRepoService();
    if (CORBA::is_nil(imr)) return 0;
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(imr);
    if (CORBA::is_nil(admin)) return 0;
    NimActivator::ServerInfoList_var list = admin->list();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      const NimActivator::ServerInfo& s = list[i];
      if (name == s.name.in() && s.state == NimActivator::RUNNING) return s.pid;
    }
  } catch (const CORBA::Exception&) {
    // Without the activator the process list is asked instead.
  }
  return 0;
}

std::string DeviceMgr_impl::FindHostProcesses() {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  for (int pid : process::ProcessesOf(m_hostProgram)) {
    const std::string text = std::to_string(pid);
    bool held = false;
    for (const auto& entry : m_pidMap) held = held || entry.second == text;
    if (!held) return text;
  }
  return std::string();
}

void DeviceMgr_impl::CapturePID(const std::string& name, bool newlyActivated) {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  std::string found;
  process::ProcessIdentity identity;
  // The activator knows which process announced itself under the name; only
  // when it cannot say is a host process guessed from the process list.
  if (const int pid = ActivatorPid(name); pid > 0) {
    identity = process::IdentifyProcess(pid);
    if (identity.Known() && identity.executable == m_hostProgram) found = std::to_string(pid);
  }
  if (found.empty()) {
    found = FindHostProcesses();
    if (!found.empty()) identity = process::IdentifyProcess(std::stoi(found));
  }
  if (found.empty() || !identity.Known()) {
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
  m_pidMap[name] = found;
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
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  const auto it = m_pidMap.find(name);
  if (it == m_pidMap.end()) return true;
  const bool ended = ForceKillProcess(it->second, name);
  RemovePID(name);
  return ended;
}

bool DeviceMgr_impl::EnablePrivilege(int pid) { return process::MaySignal(pid); }

bool DeviceMgr_impl::ForceKillProcess(const std::string& pidText, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(pid_lock_);
  int pid = 0;
  try {
    pid = std::stoi(pidText);
  } catch (const std::exception&) {
    pid = 0;
  }
  const auto known = m_pidIdentity.find(name);
  const process::ProcessIdentity identity =
      known != m_pidIdentity.end() ? known->second : process::ProcessIdentity();
  if (pid <= 0 || !identity.Known()) {
    ConvertMessage(msg::MSG_WARNING, "E:1 Could not set access rights to verify process stopped for %s \n",
                   name.c_str());
    RemovePID(name);
    return false;
  }
  // Gone, or the id now belongs to another process: it ended by itself.
  if (!process::IsSameProcess(pid, identity)) {
    ConvertMessage(msg::MSG_TRACE,
                   "Forced SHUTDOWN for %s: Pid: %d was NOT executed. Error:[%d] %s. It was shutdown gracefully.\n",
                   name.c_str(), pid, 3, "The process had already ended");
    return true;
  }
  if (!EnablePrivilege(pid)) {
    ConvertMessage(msg::MSG_WARNING, "E:2 Could not set access rights to verify process stopped for %s \n",
                   name.c_str());
    RemovePID(name);
    return false;
  }
  process::SignalIfSame(pid, identity, false);
  const auto deadline = std::chrono::steady_clock::now() + m_timings.kill_grace;
  while (process::IsSameProcess(pid, identity) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (process::IsSameProcess(pid, identity)) {
    process::SignalIfSame(pid, identity, true);
    const auto kill_deadline = std::chrono::steady_clock::now() + m_timings.kill_grace;
    while (process::IsSameProcess(pid, identity) && std::chrono::steady_clock::now() < kill_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (process::IsSameProcess(pid, identity)) {
    ConvertMessage(msg::MSG_ERROR, "Forced SHUTDOWN for %s: Pid: %d failed: the process did not end.\n",
                   name.c_str(), pid);
    return false;
  }
  ConvertMessage(msg::MSG_TRACE, "Forced SHUTDOWN for %s: Pid: %d was successfull.\n", name.c_str(), pid);
  return true;
}

}  // namespace nim::admin
