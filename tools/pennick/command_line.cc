// Pennick's command line: the three modes, the ORB's own options or the
// word -local, and the usage text.
#include <chrono>

#include "orb/call_timeout.h"
#include "orb/orb_args.h"
#include "pennick.h"
#include "text/ascii_case.h"

namespace nim::pennick {
namespace {

// Bounds every call on the administration service, so that a service that
// accepts a connection and never answers cannot hold the run forever.
constexpr std::chrono::milliseconds kCallBound{300000};

}  // namespace

// Options and values alternate, as they would on a command line. The list is built on the first
// call and shared by RunPennick and PrintUsage, so the usage text shows exactly what -local passes
// to the ORB.
const std::vector<std::string>& LocalOrbArguments() {
  static const std::vector<std::string> arguments{
      "-ORBInitRef", "NameService=iioploc://127.0.0.1:10013/NameService",
      "-ORBInitRef", "ImplRepoService=iioploc://127.0.0.1:10014/ImplRepoService",
      "-ORBDottedDecimalAddresses", "1"};
  return arguments;
}

// A bare name gets the current directory in front: "a.ini" becomes "./a.ini", while "conf/a.ini"
// and "C:\a.ini" stay as they are.
std::string LocalPath(const std::string& argument) {
  if (argument.find_first_of("/\\") != std::string::npos) return argument;
  return "./" + argument;
}

// Reduces a file argument to a bare name: "conf/Sales.ini" loses its ending, then its directory,
// and gives "Sales". The ending is compared with regard to case, so "Sales.INI" keeps it.
std::string DsmConfigurationName(const std::string& argument) {
  std::string name = argument;
  constexpr char kEnding[] = ".ini";
  // sizeof counts the closing NUL, so one is taken off to leave the 4 characters of ".ini".
  constexpr size_t kEndingSize = sizeof kEnding - 1;
  if (name.size() >= kEndingSize && name.compare(name.size() - kEndingSize, kEndingSize, kEnding) == 0) {
    name.erase(name.size() - kEndingSize);
  }
  const size_t separator = name.find_last_of("/\\:");
  if (separator != std::string::npos && separator > 0) name.erase(0, separator + 1);
  return name;
}

void PrintUsage(std::ostream& out) {
  out << "Usage: Pennick <input-instruction-file> <Corba parameters>" << std::endl
      << "\tor: Pennick -Convert <Corba parameters>" << std::endl
      << "\tor: Pennick -dsm <files to add to DSM db> <Corba parameters>" << std::endl
      << "\tif <Corba parameters> is \"-local\", then the Corba parameters are:" << std::endl
      << "\t";
  for (const std::string& argument : LocalOrbArguments()) out << argument << " ";
  out << std::endl
      << "Exit status: 0 everything listed was imported;" << std::endl
      << "\t2 items failed or lines were malformed, each reported (a part or nothing was imported);" << std::endl
      << "\t1 nothing could be done (usage, no ORB or Ostrel, an instruction file that is refused or" << std::endl
      << "\t  of the wrong version) or the instruction file lists nothing, or -convert broke off." << std::endl;
}

// Sets up the ORB, picks the mode from the first remaining argument and returns that mode's exit
// code. Failures before a mode runs return kExitFailed.
int RunPennick(const std::vector<std::string>& commandLine, std::ostream& out, std::ostream& err) {
  out << "Nimbrel Configuration Utility v2.0" << std::endl
      << "Imports configurations, sync engines and DSMs into the administration service." << std::endl
      << std::endl;
  std::vector<std::string> args = commandLine;
  if (args.size() < 2) {
    PrintUsage(out);
    return kExitFailed;
  }
  // -local replaces the ORB options of the command line, which then stay
  // where they are.
  const bool local = text::IEquals(args.back(), "-local");
  std::vector<std::string> orbArgs{args[0]};
  if (local) {
    orbArgs.insert(orbArgs.end(), LocalOrbArguments().begin(), LocalOrbArguments().end());
    // Once the word is removed it cannot be taken for a file name. "Pennick -local" alone leaves
    // one argument and so ends in the usage text.
    args.pop_back();
  } else {
    orbArgs = args;
  }
  orb::OrbArgs prepared(orbArgs);
  CORBA::ORB_var orb;
  try {
    orb = CORBA::ORB_init(prepared.argc(), prepared.argv());
  } catch (...) {
    err << "Unable to initialize the ORB....exiting!" << std::endl;
    return kExitFailed;
  }
  // ORB_init has taken its own options out by now, so the mode or file stands at index 1 even if
  // ORB options came before it.
  if (!local) args = prepared.Remaining();

  const bool convert = args.size() >= 2 && text::IEquals(args[1], "-convert");
  const bool dsmFiles = args.size() >= 2 && text::IEquals(args[1], "-dsm");
  // Stays in force for the usage text and for every connection result other than kConnected.
  int code = kExitFailed;
  if (args.size() < 2 || (dsmFiles && args.size() < 3)) {
    PrintUsage(out);
  } else {
    // The timeout and the Pennick object live in this block, so both are gone before the ORB is
    // destroyed below.
    const orb::ScopedCallTimeout bound(kCallBound);
    Pennick pennick(orb.in(), out, err);
    const Pennick::Connection connection = pennick.ConnectConfigMgr();
    if (connection == Pennick::Connection::kUnavailable) {
      out << "Unable to initialize admin service.  Configuration(s) cannot be processed." << std::endl;
    } else if (connection == Pennick::Connection::kConnected) {
      if (convert) {
        code = pennick.ConvertDSMs();
      } else if (dsmFiles) {
        // Skips the program name and the mode word: "Pennick -dsm a.ini b.ini -local" hands over
        // a.ini and b.ini.
        code = pennick.ImportDsmFiles(std::vector<std::string>(args.begin() + 2, args.end()));
      } else {
        code = pennick.ImportInstructionFile(args[1]);
      }
    }
  }
  try {
    orb->destroy();
  } catch (const CORBA::Exception&) {
    // The run's outcome stands whatever the ORB says on its way out.
  }
  return code;
}

}  // namespace nim::pennick
