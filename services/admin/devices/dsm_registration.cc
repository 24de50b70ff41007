/*
 * Registers a DSM with the activator and has its name bound in the naming service, or takes the
 * registration away again. Register checks the name and host, adds and updates the activation
 * command, runs the host program once as a seed and then looks the name up. What stood before is
 * kept in a Previous record, from which Undo puts things back when a step after the add fails.
 * Settings are read once per operation and handed to its steps, so that both services are
 * addressed from the same host and ports. Failures are logged and come back as false.
 */
#include "admin/devices/dsm_registration.h"

#include <activator.hh>
#include <omniORB4/Naming.hh>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/command_line.h"
#include "client/registration_rules.h"
#include "ini/ini_file.h"
#include "layout/layout.h"
#include "net/ipv4_socket.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "process/process_list.h"
#include "process/started_program.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

// Plain ranges rather than isalnum: the result does not depend on the locale, and a negative char
// is simply refused.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A host goes into references and command lines: a name or an address.
bool CheckHost(const std::string& host) {
  // An empty host would still give a well-formed looking "corbaloc::" text, so it is refused here.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // Refusing ":", "/" and blanks keeps a host from adding a port, a key or a further argument:
    // "box:99" fails at the colon. An IPv6 literal fails for the same reason.
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

// Reads a port from the "home" section. A missing, empty or unusable value gives the fallback
// without a message.
int PortValue(const ini::IniDocument& doc, const char* key, int fallback) {
  std::string text;
  if (!doc.GetValue("home", key, &text) || text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "2809" gives 2809, while "2809x" leaves end at the "x" and
  // gives the fallback. So do "0" and "70000". A number too large for long is clamped by strtol
  // and then fails the upper limit.
  return *end == '\0' && value > 0 && value <= 65535 ? static_cast<int>(value) : fallback;
}

// The form string_to_object takes, as in "corbaloc::box:2809/NameService". The two Reference
// methods below build the "id=address" form that -ORBInitRef takes instead; a change of address
// has to reach both.
std::string Loc(const std::string& host, int port, const char* key) {
  return "corbaloc::" + host + ":" + std::to_string(port) + "/" + key;
}

// Goes to stderr beside the log; endl flushes, so the line is visible before the waits that follow
// it.
void Progress(const std::string& line) {
  std::cerr << line << std::endl;
}

}  // namespace

std::string RegistrationSettings::NamingReference() const {
  return "NameService=iioploc://" + host + ":" + std::to_string(naming_port) + "/NameService";
}

std::string RegistrationSettings::ImrReference() const {
  return "ImplRepoService=iioploc://" + host + ":" + std::to_string(imr_port) + "/ImplRepoService";
}

// Does not fail: if the document cannot be read, the local host name and the default ports stand.
// The host is not checked here; Register and Unregister do that before they use it.
RegistrationSettings LoadRegistrationSettings(const std::string& path) {
  RegistrationSettings settings;
  settings.host = net::LocalHostName();
  ini::IniDocument doc;
  if (ini::LoadDocument(path, &doc) != ini::ReadStatus::kOk) return settings;
  doc.GetValue("home", "host", &settings.host);
  // The present value is passed as the fallback, so one bad port leaves its default in place and
  // does not affect the other.
  settings.naming_port = PortValue(doc, "NameServicePort", settings.naming_port);
  settings.imr_port = PortValue(doc, "ImplRepoServicePort", settings.imr_port);
  return settings;
}

// On false, reason holds text for the user. The character rules come first, then the system names.
bool CheckDsmName(const std::string& name, std::string* reason) {
  // A DSM is registered with the activator under its name: the activator's
  // name rule, in a DSM's words.
  switch (activator::FindNameFault(name)) {
    case activator::NameFault::kNone:
      break;
    case activator::NameFault::kLength:
      *reason = "a DSM name has 1 to " + std::to_string(activator::kMaxServerNameLength) + " characters";
      return false;
    case activator::NameFault::kFirstCharacter:
      *reason = "a DSM name begins with a letter, a digit or \"_\"";
      return false;
    case activator::NameFault::kCharacter:
      *reason = "a DSM name holds only letters, digits, \"_\", \"-\" and \".\"";
      return false;
  }
  // The called check supplies the start of the reason; the words appended below complete the
  // sentence.
  if (!activator::CheckNotSystemName(name, reason)) {
    *reason += ", not a DSM name";
    return false;
  }
  return true;
}

// The command the activator is given to keep. Each element is one argument, and each -ORBInitRef
// must stay directly before its reference. Register has checked the DSM name and host before they
// are put in here.
std::vector<std::string> ActivationCommand(const std::string& dsm, const RegistrationSettings& settings) {
  return {kHostProgram,  "-ORBUseIMR", "1",  "-s" + dsm, "-ORBInitRef", settings.NamingReference(),
          "-ORBInitRef", settings.ImrReference(), "-v", "-M", "-t0", "-L../" + dsm + ".log:3000.30"};
}

// The command for the single run made by RunSeed, which overwrites the first element with a full
// path; the program must therefore stay first.
std::vector<std::string> SeedCommand(const std::string& dsm, const RegistrationSettings& settings) {
  return {kHostProgram, "-ORBUseIMR",         "1",           "-s" + dsm, "-t3", "-ORBInitRef",
          settings.ImrReference(), "-ORBInitRef", settings.NamingReference()};
}

RegistrationPlaces InstalledPlaces() {
  RegistrationPlaces places;
  places.root = layout::InstallationRoot();
  places.programs = layout::ProgramsFolder();
  // ActivationCommand names "../<dsm>.log"; taken from this folder, that is a file directly under
  // the root.
  places.working_folder = places.root + "/bin";
  return places;
}

DsmRegistrar::DsmRegistrar(CORBA::ORB_ptr orb, RegistrationPlaces places, RegistrationTimings timings, Logger log)
    : orb_(CORBA::ORB::_duplicate(orb)), places_(std::move(places)), timings_(timings), log_(std::move(log)) {
  // An empty Logger would throw when called, so a default is put in. The text is passed as an
  // argument to "%s", since a percent sign in it must not be read as a format.
  if (!log_) {
    log_ = [](int level, const std::string& text) {
      protocol::ConvertMessage(static_cast<protocol::msg::MSG_TYPE>(level), "%s", text.c_str());
    };
  }
}

// Not cached: a changed settings file takes effect at the next Register or Unregister. A settings
// source, where one is set, replaces the file altogether.
RegistrationSettings DsmRegistrar::Settings() const {
  if (settings_source_) return settings_source_();
  return LoadRegistrationSettings(places_.root + "/" + kRegistrationSettingsFile);
}

// Only logs; the caller still has to return false itself.
void DsmRegistrar::Fail(const std::string& dsm, const std::string& why) {
  log_(protocol::msg::MSG_ERROR, "DSM " + dsm + ": " + why);
}

// The caller owns the returned reference and holds it in a _var. It is nil when the object is not
// an activator. Narrowing may call the remote side, so callers set a call timeout first and catch
// CORBA exceptions.
NimActivator::Administration_ptr DsmRegistrar::Activator(const RegistrationSettings& settings) {
  CORBA::Object_var obj = orb_->string_to_object(Loc(settings.host, settings.imr_port, "ImplRepoService").c_str());
  return NimActivator::Administration::_narrow(obj);
}

// Same ownership, nil result and need for a timeout as Activator.
CosNaming::NamingContext_ptr DsmRegistrar::Naming(const RegistrationSettings& settings) {
  CORBA::Object_var obj = orb_->string_to_object(Loc(settings.host, settings.naming_port, "NameService").c_str());
  return CosNaming::NamingContext::_narrow(obj);
}

// True only when the activator took the command and the name resolves afterwards. It blocks for
// the configured waits and for the seed run.
bool DsmRegistrar::Register(const std::string& dsm) {
  std::string reason;
  if (!CheckDsmName(dsm, &reason)) {
    Fail(dsm, "not registered: " + reason);
    return false;
  }
  const RegistrationSettings settings = Settings();
  if (!CheckHost(settings.host)) {
    Fail(dsm, "not registered: the host \"" + settings.host + "\" is not a host name or address");
    return false;
  }
  // A set activation_command_ replaces only the command stored with the activator; the seed run
  // still uses SeedCommand.
  const std::vector<std::string> command =
      activation_command_ ? activation_command_(dsm, settings) : ActivationCommand(dsm, settings);
  NimActivator::Arguments args;
  args.length(static_cast<CORBA::ULong>(command.size()));
  for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = command[i].c_str();

  Progress("Registering DSM: " + dsm + " -c " + activator::JoinCommandLine(command) + " -w " +
           places_.working_folder);
  // What stood before, so that a failure leaves it as it was.
  Previous previous;
  // Turned true once add has returned. A failure before that, such as in list, must not reach
  // Undo, which would remove or overwrite a registration this call did not make.
  bool added = false;
  try {
    orb::ScopedCallTimeout bound(timings_.call_bound);
    NimActivator::Administration_var admin = Activator(settings);
    if (CORBA::is_nil(admin)) {
      Fail(dsm, "not registered: the ImplRepoService at " + settings.host + " is not an activator");
      return false;
    }
    // Has to be read before the add: afterwards the list would show the new command, and Undo
    // would have nothing earlier to send back.
    NimActivator::ServerInfoList_var list = admin->list();
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      if (dsm != list[i].name.in()) continue;
      previous.registered = true;
      previous.info = list[i];
    }
    admin->add(dsm.c_str(), args, places_.working_folder.c_str(), NimActivator::NORMAL);
    added = true;
    std::this_thread::sleep_for(timings_.after_add);
    admin->update(dsm.c_str(), args, places_.working_folder.c_str(), NimActivator::NORMAL);
    std::this_thread::sleep_for(timings_.after_update);
  } catch (const NimActivator::Refused& e) {
    // Refused and NotFound are caught ahead of CORBA::Exception, their base, which would otherwise
    // take them and report the activator as unreachable.
    Fail(dsm, std::string("not registered: the activator refused: ") + e.reason.in());
    if (added) Undo(dsm, settings, previous);
    return false;
  } catch (const NimActivator::NotFound&) {
    Fail(dsm, "not registered: the registration vanished before its update");
    if (added) Undo(dsm, settings, previous);
    return false;
  } catch (const CORBA::Exception& e) {
    Fail(dsm, "not registered: the activator at " + settings.host + ":" + std::to_string(settings.imr_port) +
                  " could not be reached (" + e._name() + ")");
    if (added) Undo(dsm, settings, previous);
    return false;
  }

  // A host that runs has bound the name already; a seed run beside it would
  // be a second host for the same DSM.
  if (previous.registered && previous.info.state == NimActivator::RUNNING && previous.info.pid > 0) {
    const std::string skipped = "DSM " + dsm + ": its host runs (pid " + std::to_string(previous.info.pid) +
                                "); the seed run is skipped, the host keeps serving the bound name";
    Progress(skipped);
    log_(protocol::msg::MSG_INFO, skipped);
    if (!NameResolves(dsm, settings)) {
      Undo(dsm, settings, previous);
      return false;
    }
    log_(protocol::msg::MSG_INFO, "DSM " + dsm + " is registered with the activator");
    return true;
  }

  // The binding is read before the seed run, which may replace it. If it cannot be read, no seed
  // is started, because Undo could not put the name back.
  previous.binding_known = RememberBinding(dsm, settings, &previous);
  if (!previous.binding_known || !RunSeed(dsm, settings)) {
    Undo(dsm, settings, previous);
    return false;
  }
  std::this_thread::sleep_for(timings_.after_seed);
  if (!NameResolves(dsm, settings)) {
    Undo(dsm, settings, previous);
    return false;
  }
  log_(protocol::msg::MSG_INFO, "DSM " + dsm + " is registered with the activator");
  return true;
}

// False means the earlier binding is unknown. True with a nil binding means the name was not
// bound, which Undo answers by unbinding it.
bool DsmRegistrar::RememberBinding(const std::string& dsm, const RegistrationSettings& settings,
                                   Previous* previous) {
  try {
    orb::ScopedCallTimeout bound(timings_.call_bound);
    CosNaming::NamingContext_var naming = Naming(settings);
    if (CORBA::is_nil(naming)) {
      Fail(dsm, "not registered: the NameService at " + settings.host + " is not a naming context");
      return false;
    }
    try {
      previous->binding = orb::ResolveName(naming.in(), dsm);
    } catch (const CosNaming::NamingContext::NotFound&) {
      previous->binding = CORBA::Object::_nil();
    }
    return true;
  } catch (const CORBA::Exception& e) {
    Fail(dsm, std::string("not registered: the naming service could not be asked for the name (") + e._name() +
                  ")");
  }
  return false;
}

// Puts back the registration, then the name. The two parts have their own try blocks, so an
// unreachable activator does not stop the name from being restored. The text in undone grows along
// the way into one closing log line.
void DsmRegistrar::Undo(const std::string& dsm, const RegistrationSettings& settings, const Previous& previous) {
  std::string undone;
  try {
    orb::ScopedCallTimeout bound(timings_.call_bound);
    NimActivator::Administration_var admin = Activator(settings);
    // Thrown to reach the handler below, so a nil activator is reported like a failed call.
    if (CORBA::is_nil(admin)) throw CORBA::INV_OBJREF();
    if (previous.registered) {
      admin->update(dsm.c_str(), previous.info.args, previous.info.working_folder.in(), previous.info.mode);
      undone = "its earlier registration is back";
    } else {
      admin->remove(dsm.c_str());
      undone = "its registration is removed";
    }
  } catch (const NimActivator::NotFound&) {
    undone = previous.registered ? "its earlier registration was gone" : "its registration is removed";
  } catch (const CORBA::Exception& e) {
    Fail(dsm, std::string("the registration could not be undone (") + e._name() + ")");
    undone = "its registration could not be undone";
  }
  // Without a known binding the name is left alone: nil would otherwise be taken for "was not
  // bound" and a good binding removed.
  if (previous.binding_known) {
    try {
      orb::ScopedCallTimeout bound(timings_.call_bound);
      CosNaming::NamingContext_var naming = Naming(settings);
      if (CORBA::is_nil(naming)) throw CORBA::INV_OBJREF();
      if (CORBA::is_nil(previous.binding)) {
        try {
          // A seed that failed early may not have bound the name; NotFound then means there is
          // nothing to unbind.
          naming->unbind(orb::NameOf(dsm));
        } catch (const CosNaming::NamingContext::NotFound&) {
        }
        undone += ", the name is unbound";
      } else {
        orb::BindName(naming.in(), dsm, previous.binding.in());
        undone += ", the name is bound as before";
      }
    } catch (const CORBA::Exception& e) {
      Fail(dsm, std::string("the name's earlier binding could not be put back (") + e._name() + ")");
    }
  }
  log_(protocol::msg::MSG_WARNING, "DSM " + dsm + " not registered: " + undone);
}

// Starts the host program directly, not through the activator, and waits for it. Success is an
// exit code of 0 within the bound; whether the name was bound is left to NameResolves.
bool DsmRegistrar::RunSeed(const std::string& dsm, const RegistrationSettings& settings) {
  std::vector<std::string> command = SeedCommand(dsm, settings);
  Progress("Seeding DSM into NS: " + activator::JoinCommandLine(command));
  // Set after the progress line, which thus shows the bare program name while the start uses the
  // full path.
  command[0] = places_.programs + "/" + kHostProgram;
  std::string error;
  const int pid = process::StartProgram(command, places_.working_folder,
                                        places_.root + "/" + dsm + ".seed.out", &error);
  if (pid < 0) {
    Fail(dsm, "the seed run could not start: " + error);
    return false;
  }
  int code = 0;
  if (!process::WaitForExit(pid, timings_.seed_bound, &code)) {
    // The process is ended and reaped before returning, so that it cannot bind the name after Undo
    // has run.
    process::KillAndReap(pid);
    Fail(dsm, "the seed run did not end within " + std::to_string(timings_.seed_bound.count()) +
                  " ms and was ended");
    return false;
  }
  if (code != 0) {
    Fail(dsm, "the seed run ended with exit code " + std::to_string(code));
    return false;
  }
  return true;
}

// Shows that the name leads to a non-nil reference; the DSM behind it is not called.
bool DsmRegistrar::NameResolves(const std::string& dsm, const RegistrationSettings& settings) {
  try {
    orb::ScopedCallTimeout bound(timings_.call_bound);
    CosNaming::NamingContext_var naming = Naming(settings);
    if (CORBA::is_nil(naming)) {
      Fail(dsm, "the NameService at " + settings.host + " is not a naming context");
      return false;
    }
    CORBA::Object_var bound_obj = orb::ResolveName(naming, dsm);
    if (CORBA::is_nil(bound_obj)) {
      Fail(dsm, "the seed run bound a nil reference");
      return false;
    }
    return true;
  } catch (const CosNaming::NamingContext::NotFound&) {
    Fail(dsm, "the seed run did not bind the name in the naming service");
  } catch (const CORBA::Exception& e) {
    Fail(dsm, std::string("the naming service could not be asked for the name (") + e._name() + ")");
  }
  return false;
}

// Removes the activator's registration only; the name's binding in the naming service is not
// touched. An unknown name gives false.
bool DsmRegistrar::Unregister(const std::string& dsm) {
  std::string reason;
  if (!CheckDsmName(dsm, &reason)) {
    Fail(dsm, "not unregistered: " + reason);
    return false;
  }
  const RegistrationSettings settings = Settings();
  if (!CheckHost(settings.host)) {
    Fail(dsm, "not unregistered: the host \"" + settings.host + "\" of " + kRegistrationSettingsFile +
                  " is not a host name or address");
    return false;
  }
  Progress("Unregistering DSM: " + dsm + " at " + settings.ImrReference());
  bool removed = false;
  try {
    orb::ScopedCallTimeout bound(timings_.call_bound);
    CORBA::Object_var obj = orb_->string_to_object(Loc(settings.host, settings.imr_port, "ImplRepoService").c_str());
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(obj);
    if (CORBA::is_nil(admin)) {
      Fail(dsm, "not unregistered: the ImplRepoService at " + settings.host + " is not an activator");
    } else {
      admin->remove(dsm.c_str());
      removed = true;
    }
  } catch (const NimActivator::NotFound&) {
    Fail(dsm, "not unregistered: the activator holds no registration of that name");
  } catch (const CORBA::Exception& e) {
    Fail(dsm, "not unregistered: the activator at " + settings.host + ":" + std::to_string(settings.imr_port) +
                  " could not be reached (" + e._name() + ")");
  }
  // Waited out after a failed removal too, since both outcomes come through here.
  std::this_thread::sleep_for(timings_.after_remove);
  return removed;
}

}  // namespace nim::admin
