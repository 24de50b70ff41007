/*
 * Runs one nimbrel-imr command against the activator and returns the exit code, 0 or 1. The words
 * are checked completely before the ORB is used, so a mistyped command fails without any remote
 * call. The activator's reference is then resolved and narrowed, a call time-out is set, and the
 * verb selects the call. After activate and shutdown the server list is fetched again, because the
 * exit code follows the state found there and not merely the call's return. Exceptions end as one
 * line on the error stream.
 */
#include "client/imr_command.h"

#include <activator.hh>

#include "client/command_line.h"
#include "client/registration_rules.h"
#include "orb/call_timeout.h"

namespace nim::activator {
namespace {

// Starting a server may take the activator's whole start-up time-out.
constexpr std::chrono::seconds kSlowCallBound{300};
// For calls that do not wait for a server to start or end.
constexpr std::chrono::seconds kCallBound{20};

const char* kUsage =
    "usage: nimbrel-imr -ORBInitRef ImplRepoService=<ref> <command>\n"
    "  add|update <name> -c \"<command line>\" [-w <folder>] [-a normal|manual]\n"
    "  remove|activate|shutdown <name>\n"
    "  list\n";

struct Registering {
  std::string name;
  std::vector<std::string> args;
  std::string folder;
  NimActivator::ActivationMode mode = NimActivator::NORMAL;
};

// Expects the verb in words[0] and the name in words[1], then pairs of option and value. On
// failure r may be partly filled and must not be used.
bool ParseRegistering(const std::vector<std::string>& words, Registering* r, std::string* error) {
  if (words.size() < 2) {
    *error = "a server name is missing";
    return false;
  }
  r->name = words[1];
  bool have_command = false;
  // Each round takes two words: for add echo -c "echo -x" -a manual, i is 2 at -c and 4 at -a.
  // When an option is repeated, the last value wins.
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An option in last place has no value and is reported here as unexpected, like an unknown
    // word.
    if (i + 1 >= words.size() || (w != "-c" && w != "-w" && w != "-a")) {
      *error = "unexpected argument \"" + w + "\"";
      return false;
    }
    // The value is taken as it stands, even when it looks like an option itself.
    const std::string& value = words[++i];
    if (w == "-c") {
      if (!SplitCommandLine(value, &r->args, error)) return false;
      // Records that -c was given, not that it held anything: an empty command line passes this
      // point and is left to CheckArguments.
      have_command = true;
    } else if (w == "-w") {
      r->folder = value;
    } else if (value == "normal" || value == "manual") {
      r->mode = value == "manual" ? NimActivator::MANUAL : NimActivator::NORMAL;
    } else {
      *error = "the activation mode is normal or manual";
      return false;
    }
  }
  if (!have_command) {
    *error = "the command line (-c) is missing";
    return false;
  }
  // Checked here too, so that a refused registration never reaches the
  // activator.
  return CheckServerName(r->name, error) && CheckArguments(r->args, error) &&
         CheckWorkingFolder(r->folder, error);
}

const char* StateText(NimActivator::ServerState s) {
  switch (s) {
    case NimActivator::RUNNING: return "running";
    case NimActivator::STOPPED: return "stopped";
    default: return "died";
  }
}

void PrintList(const NimActivator::ServerInfoList& list, std::ostream& out) {
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    const NimActivator::ServerInfo& s = list[i];
    std::vector<std::string> args;
    for (CORBA::ULong a = 0; a < s.args.length(); ++a) args.emplace_back(s.args[a].in());
    // Who started a server is shown only while it runs. A dash stands for an unset value, so that
    // no field is left blank.
    out << s.name.in() << " state=" << StateText(s.state) << " pid=" << s.pid
        << " started_by=" << (s.state != NimActivator::RUNNING ? "-" : s.started_by_activator ? "activator" : "other")
        << " mode=" << (s.mode == NimActivator::MANUAL ? "manual" : "normal")
        << " folder=" << (s.working_folder.in()[0] != '\0' ? s.working_folder.in() : "-")
        << " command=" << JoinCommandLine(args) << "\n";
  }
}

// What the activator lists for the server once activate or shutdown
// returned: one line saying what runs, and whether the command did what it
// asked (0) or not (1).
int SayOutcome(NimActivator::Administration_ptr admin, const std::string& verb, const std::string& name,
               std::ostream& out, std::ostream& err) {
  // This is a second call, so the state may have changed since the command returned; what is
  // reported is the state at this moment.
  NimActivator::ServerInfoList_var list = admin->list();
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    const NimActivator::ServerInfo& s = list[i];
    if (name != s.name.in()) continue;
    const bool running = s.state == NimActivator::RUNNING;
    const std::string by = s.started_by_activator ? "started by the activator" : "started elsewhere";
    if (verb == "activate") {
      if (running) {
        out << name << " is running (pid " << s.pid << ", " << by << ")\n";
        return 0;
      }
      err << "nimbrel-imr: " << name << " is " << StateText(s.state) << " after its activation\n";
      return 1;
    }
    // shutdown_server can return normally while the server still runs, for instance one the
    // activator did not start and so only asks to end. That counts as failure here.
    if (!running) {
      out << name << " no longer runs (" << StateText(s.state) << ")\n";
      return 0;
    }
    err << "nimbrel-imr: " << name << " still runs (pid " << s.pid << ", " << by << ")"
        << (s.started_by_activator ? "" : ": asked to end, not the activator's to signal") << "\n";
    return 1;
  }
  // Reached when the name was removed between the command and this list.
  err << "nimbrel-imr: " << name << " is no longer listed\n";
  return 1;
}

// Returns the exit code, so that callers can report and leave in one statement.
int Fail(std::ostream& err, const std::string& text) {
  err << "nimbrel-imr: " << text << "\n";
  return 1;
}

}  // namespace

int RunImrCommand(CORBA::ORB_ptr orb, const std::vector<std::string>& words, std::ostream& out,
                  std::ostream& err) {
  if (words.empty()) {
    err << kUsage;
    return 1;
  }
  const std::string& verb = words[0];
  Registering reg;
  std::string error;
  // Only add and update fill reg; the other verbs read the name from words[1].
  if (verb == "add" || verb == "update") {
    if (!ParseRegistering(words, &reg, &error)) return Fail(err, error);
  } else if (verb == "remove" || verb == "activate" || verb == "shutdown") {
    if (words.size() != 2) return Fail(err, verb + " takes one server name");
  } else if (verb == "list") {
    if (words.size() != 1) return Fail(err, "list takes no arguments");
  } else {
    err << kUsage;
    return 1;
  }

  try {
    // Throws InvalidName when the ORB was given no reference of this name, which gets its own
    // message below.
    CORBA::Object_var obj = orb->resolve_initial_references("ImplRepoService");
    NimActivator::Administration_var admin = NimActivator::Administration::_narrow(obj);
    // The narrow gives nil when the object exists but is of another type.
    if (CORBA::is_nil(admin)) return Fail(err, "ImplRepoService is not an activator");
    const bool slow = verb == "activate" || verb == "shutdown";
    // Stays in scope until the try block ends, so it also spans the list call made by SayOutcome.
    orb::ScopedCallTimeout bound(slow ? std::chrono::milliseconds(kSlowCallBound)
                                      : std::chrono::milliseconds(kCallBound));
    if (verb == "add" || verb == "update") {
      NimActivator::Arguments args;
      args.length(static_cast<CORBA::ULong>(reg.args.size()));
      for (CORBA::ULong i = 0; i < args.length(); ++i) args[i] = reg.args[i].c_str();
      if (verb == "add") {
        admin->add(reg.name.c_str(), args, reg.folder.c_str(), reg.mode);
      } else {
        admin->update(reg.name.c_str(), args, reg.folder.c_str(), reg.mode);
      }
    } else if (verb == "remove") {
      admin->remove(words[1].c_str());
    } else if (verb == "activate") {
      admin->activate(words[1].c_str());
      return SayOutcome(admin, verb, words[1], out, err);
    } else if (verb == "shutdown") {
      admin->shutdown_server(words[1].c_str());
      return SayOutcome(admin, verb, words[1], out, err);
    } else {
      NimActivator::ServerInfoList_var list = admin->list();
      PrintList(list.in(), out);
    }
    return 0;
  } catch (const NimActivator::NotFound& e) {
    return Fail(err, std::string("no server is registered as \"") + e.name.in() + "\"");
  } catch (const NimActivator::Refused& e) {
    return Fail(err, std::string("refused: ") + e.reason.in());
  } catch (const NimActivator::ActivationFailed& e) {
    return Fail(err, std::string("activation failed: ") + e.reason.in());
  } catch (const CORBA::ORB::InvalidName&) {
    return Fail(err, "no ImplRepoService reference given (-ORBInitRef ImplRepoService=<ref>)");
  } catch (const CORBA::SystemException& e) {
    // This takes in every CORBA system exception, time-outs included, so _name() is what tells the
    // causes apart.
    return Fail(err, std::string("the activator could not be reached: ") + e._name());
  } catch (const CORBA::Exception& e) {
    return Fail(err, std::string("the call failed: ") + e._name());
  }
}

}  // namespace nim::activator
