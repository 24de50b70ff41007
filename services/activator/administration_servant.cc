/*
 * Carries CORBA administration calls over to the Activator table and its answers back. Arguments
 * are converted to the table's own types, and the table's C++ exceptions are caught and rethrown
 * as CORBA ones, since a plain C++ exception cannot tell a remote client its reason. No lock is
 * taken here: the table guards its own state. Indirect references are made on the forwarding POA
 * from an id that packs server name and object id together, and SplitIndirectObjectId takes such
 * an id apart again.
 */
#include "administration_servant.h"

#include <cstring>

namespace nim::activator {

// The id is built by length, not as a C string, because it holds a zero byte: "echo" and "obj1"
// give 4 + 1 + 4 = 9 bytes. The name itself must hold no zero byte, or the split would cut it
// short. The caller owns the returned id.
PortableServer::ObjectId* IndirectObjectId(const std::string& name, const std::string& object_id) {
  const std::string bytes = name + '\0' + object_id;
  auto* oid = new PortableServer::ObjectId;
  oid->length(static_cast<CORBA::ULong>(bytes.size()));
  std::memcpy(oid->NP_data(), bytes.data(), bytes.size());
  return oid;
}

bool SplitIndirectObjectId(const PortableServer::ObjectId& oid, std::string* name, std::string* object_id) {
  const std::string bytes(reinterpret_cast<const char*>(oid.NP_data()), oid.length());
  const auto zero = bytes.find('\0');
  // The first zero ends the name, so later zeros stay in the object id. An id without a zero, or
  // with an empty name, is refused and leaves both outputs untouched; an empty object id is
  // accepted.
  if (zero == std::string::npos || zero == 0) return false;
  *name = bytes.substr(0, zero);
  *object_id = bytes.substr(zero + 1);
  return true;
}

// The POA pointer is only borrowed from the caller, so a reference of its own is taken for the var
// to release. The table is held by plain reference and must outlive the servant.
AdministrationServant::AdministrationServant(Activator& activator, PortableServer::POA_ptr forwarding)
    : activator_(activator), forwarding_(PortableServer::POA::_duplicate(forwarding)) {}

// Shared by add and update, which differ only in must_exist: false lets a new name in, true
// demands a registered one.
void AdministrationServant::Register(const char* name, const NimActivator::Arguments& args,
                                     const char* working_folder, NimActivator::ActivationMode mode,
                                     bool must_exist) {
  Registration r;
  r.name = name;
  for (CORBA::ULong i = 0; i < args.length(); ++i) r.args.emplace_back(args[i].in());
  r.working_folder = working_folder;
  // Any mode other than MANUAL is stored as normal.
  r.mode = mode == NimActivator::MANUAL ? Mode::kManual : Mode::kNormal;
  try {
    activator_.Add(std::move(r), must_exist);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  } catch (const RefusedError& e) {
    throw NimActivator::Refused(e.what());
  }
}

void AdministrationServant::add(const char* name, const NimActivator::Arguments& args,
                                const char* working_folder, NimActivator::ActivationMode mode) {
  Register(name, args, working_folder, mode, false);
}

void AdministrationServant::update(const char* name, const NimActivator::Arguments& args,
                                   const char* working_folder, NimActivator::ActivationMode mode) {
  Register(name, args, working_folder, mode, true);
}

void AdministrationServant::remove(const char* name) {
  try {
    activator_.Remove(name);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  } catch (const RefusedError&) {
    // The registration stays: the file could not be rewritten without it.
    throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
  }
}

// The call returns only once the server runs or its start has failed, so a client needs a time-out
// longer than the start-up time.
void AdministrationServant::activate(const char* name) {
  try {
    activator_.Activate(name);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  } catch (const StartError& e) {
    throw NimActivator::ActivationFailed(e.what());
  }
}

void AdministrationServant::shutdown_server(const char* name) {
  try {
    activator_.ShutdownServer(name);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  }
}

NimActivator::ServerInfoList* AdministrationServant::list() {
  const auto all = activator_.List();
  // The var frees the list if filling it throws; _retn at the end hands it to the caller.
  NimActivator::ServerInfoList_var out = new NimActivator::ServerInfoList;
  out->length(static_cast<CORBA::ULong>(all.size()));
  for (CORBA::ULong i = 0; i < out->length(); ++i) {
    const ServerStatus& s = all[i];
    NimActivator::ServerInfo& info = out[i];
    // Assigning a const char* makes the CORBA string copy the text, so the list does not depend on
    // the local snapshot.
    info.name = s.registration.name.c_str();
    info.args.length(static_cast<CORBA::ULong>(s.registration.args.size()));
    for (CORBA::ULong a = 0; a < info.args.length(); ++a) info.args[a] = s.registration.args[a].c_str();
    info.working_folder = s.registration.working_folder.c_str();
    info.mode = s.registration.mode == Mode::kManual ? NimActivator::MANUAL : NimActivator::NORMAL;
    info.state = s.state == State::kRunning   ? NimActivator::RUNNING
                 : s.state == State::kStopped ? NimActivator::STOPPED
                                              : NimActivator::DIED;
    info.pid = s.pid;
    info.started_by_activator = s.started_by_activator;
  }
  return out._retn();
}

void AdministrationServant::server_running(const char* name, CORBA::Long pid,
                                           NimActivator::ServerControl_ptr control) {
  try {
    activator_.ServerRunning(name, pid, control);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  } catch (const RefusedError& e) {
    throw NimActivator::Refused(e.what());
  }
}

void AdministrationServant::server_ending(const char* name, CORBA::Long pid) {
  activator_.ServerEnding(name, pid);
}

CORBA::Object_ptr AdministrationServant::indirect_reference(const char* name, const char* object_id,
                                                            const char* type_id) {
  // Checked first, so that no reference is made for a name the table does not know.
  try {
    activator_.CheckRegistered(name);
  } catch (const NotFoundError&) {
    throw NimActivator::NotFound(name);
  }
  PortableServer::ObjectId_var oid = IndirectObjectId(name, object_id);
  // This only makes a reference: no object is activated and no server started. type_id goes into
  // the reference as given, without a check against the object.
  return forwarding_->create_reference_with_id(oid.in(), type_id);
}

}  // namespace nim::activator
