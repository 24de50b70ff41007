#pragma once
// Pennick loads a prepared system into the administration service: the
// configuration texts, sync-engine definitions and DSM definitions an
// instruction file lists (or DSM configuration files named on the command
// line), handed over through the service's ConfigMgr. Its third mode
// rewrites the dotted host address of every defined DSM to a host name and
// registers every DSM again.
//
// Every failed item and every malformed line is reported and the run goes
// on; the run's exit code says whether everything went in (0), some items
// failed or lines were malformed (2, whether or not anything went in), or
// the run could not be made at all or found nothing to import (1).

#include <omniORB4/CORBA.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "config_file.h"

namespace nim::protocol {
class CWinConfigEx;
}

namespace nim::pennick {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // usage, no ORB, no service, wrong file, nothing listed, aborted conversion
constexpr int kExitItemsFailed = 2;  // the run reached its end with failed items

// The ORB arguments the single word -local stands for: the naming service
// and activator on this machine.
const std::vector<std::string>& LocalOrbArguments();

// The name of an IPv4 address: 0 and the name, or the resolver's error
// number.
using HostNameLookup = std::function<int(const std::string& address, std::string* name)>;
int LookupHostName(const std::string& address, std::string* name);
// True for a host written as a dotted IPv4 address.
bool IsDottedAddress(const std::string& host);

// A file argument named without a folder is read from the current folder.
std::string LocalPath(const std::string& argument);
// The configuration name of a -dsm file: the argument without a final
// ".ini" (exact case) and without everything up to the last "/", "\" or
// ":" that stands after the first character.
std::string DsmConfigurationName(const std::string& argument);

void PrintUsage(std::ostream& out);

class Pennick {
 public:
  enum class Connection { kConnected, kNotFound, kUnavailable };

  Pennick(CORBA::ORB_ptr orb, std::ostream& out, std::ostream& err, HostNameLookup lookup = LookupHostName);

  // Finds "ConfigMgr" in the ORB's naming service; a narrowing that raises
  // is tried once more after the retry wait. kNotFound has been reported on
  // the error stream, kUnavailable (the service did not answer) on the
  // output stream.
  Connection ConnectConfigMgr();
  void set_retry_wait(std::chrono::milliseconds wait) { retry_wait_ = wait; }

  // Each answers whether the item went in; a failure has been reported.
  bool ImportConfiguration(Nim::DeviceClass configClass, const std::string& name, const std::string& path);
  bool AddSyncEngine(const std::string& name, const std::string& host, const std::string& configuration);
  bool AddDSM(const std::string& name, const std::string& host, const std::string& server,
              const std::string& configuration);

  void ImportConfigurations(protocol::CWinConfigEx& file);
  void ImportSyncEngines(protocol::CWinConfigEx& file);
  void ImportDSMs(protocol::CWinConfigEx& file);

  // The modes of the command line; each answers the run's exit code.
  int ImportInstructionFile(const std::string& argument);
  int ImportDsmFiles(const std::vector<std::string>& files);
  int ConvertDSMs();

  // True once any item of the run failed.
  bool failures() const { return failures_; }

 private:
  bool Failed();
  bool Imported();
  // The entry numbers of a section to read: those from 1 to its count key
  // that the file names; the numbers it does not name are reported.
  std::vector<int> Entries(protocol::CWinConfigEx& file, const char* section, const char* key, const char* prefix,
                           const std::vector<std::string>& endings, const char* what);
  // The run's exit code once its items were handled.
  int RunResult();

  CORBA::ORB_var orb_;
  std::ostream& out_;
  std::ostream& err_;
  HostNameLookup lookup_;
  std::chrono::milliseconds retry_wait_{2000};
  Nim::ConfigMgr_var config_;
  bool failures_ = false;
  int imported_ = 0;
  // What the instruction file holds; empty until one is read.
  InstructionScan scan_;
};

// The whole program over its command line (program name first); the exit
// code.
int RunPennick(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace nim::pennick
