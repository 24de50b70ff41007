// The operations on the administration service: connecting to its
// ConfigMgr, importing one configuration, defining one sync engine or DSM,
// and the conversion of the defined DSMs.
#include "pennick.h"

#include <thread>
#include <utility>

#include "config_file.h"
#include "net/ipv4_socket.h"
#include "orb/naming.h"
#include "server/corba_server.h"
#include "text/ascii_case.h"

namespace nim::pennick {
namespace {

constexpr char kDQ = '"';

std::string Describe(const CORBA::Exception& ex) { return server::CorbaServer::DescribeException(ex); }

}  // namespace

// Answers 0 for a found name and for nothing else, since ConvertDSMs takes 0 as success. A failed
// lookup that left the error at 0 is therefore turned into -1; passed on as 0 it would have the
// empty name stored as the DSM's host.
int LookupHostName(const std::string& address, std::string* name) {
  int error = 0;
  if (net::LookupAddressName(net::ParseDottedAddress(address.c_str()), name, &error)) return 0;
  // A failure always carries a number the operator can look up.
  return error != 0 ? error : -1;
}

// 0xFFFFFFFF is the parser's answer for text that is no address, so a host name such as
// "ldap.corp" gives false and keeps its spelling in ConvertDSMs.
bool IsDottedAddress(const std::string& host) {
  return !host.empty() && net::ParseDottedAddress(host.c_str()) != 0xFFFFFFFFu;
}

// The ORB reference is duplicated because orb_ releases its own on destruction and the caller
// keeps his. The two streams are held by reference and have to outlive the object.
Pennick::Pennick(CORBA::ORB_ptr orb, std::ostream& out, std::ostream& err, HostNameLookup lookup)
    : orb_(CORBA::ORB::_duplicate(orb)), out_(out), err_(err), lookup_(std::move(lookup)) {}

// Marks the run as failed and answers false, so that a caller can end with "return Failed();". The
// mark is not taken back: one failed item decides the exit code however many go in later.
bool Pennick::Failed() {
  failures_ = true;
  return false;
}

bool Pennick::Imported() {
  ++imported_;
  return true;
}

// Failures are asked for before the count. Three items in and one failed gives 2; none in and one
// failed prints the line and still gives 2; none in and none failed, an empty list, gives 1.
int Pennick::RunResult() {
  if (imported_ == 0) out_ << "Nothing was imported." << std::endl;
  if (failures_) return kExitItemsFailed;
  return imported_ == 0 ? kExitFailed : kExitOk;
}

// Has to answer kConnected before an item is imported or the DSMs are converted: those methods use
// config_ without testing it for nil.
Pennick::Connection Pennick::ConnectConfigMgr() {
  CORBA::Object_var found;
  try {
    found = orb::ResolveName(orb_.in(), "ConfigMgr");
  } catch (...) {
    // No naming service, nothing bound: the service is not there.
    found = CORBA::Object::_nil();
  }
  Nim::ConfigMgr_var manager;
  if (!CORBA::is_nil(found.in())) {
    try {
      // Narrowing may have to ask the object for its type over the network, so it is here that a
      // bound but silent service shows itself by raising. An object of another type raises nothing
      // and gives nil.
      manager = Nim::ConfigMgr::_narrow(found.in());
    } catch (...) {
      // A service that is still starting gets one more chance.
      std::this_thread::sleep_for(retry_wait_);
      try {
        manager = Nim::ConfigMgr::_narrow(found.in());
      } catch (const CORBA::SystemException& ex) {
        out_ << "The Ostrel is unavailable: " << Describe(ex) << std::endl;
        return Connection::kUnavailable;
      } catch (...) {
        return Connection::kUnavailable;
      }
    }
  }
  // Nil has two causes by now: the name led to no object, or the object found is not a ConfigMgr.
  // Both are reported as not found.
  if (CORBA::is_nil(manager.in())) {
    err_ << "Failed to connect to Ostrel!\nExiting...!" << std::endl;
    return Connection::kNotFound;
  }
  // Hands the reference over to config_ without a second count; manager is nil afterwards and
  // releases nothing.
  config_ = manager._retn();
  return Connection::kConnected;
}

// Reads the file whole before the service is called. A file that cannot be opened ends with its
// one line, while a failed read, a refusal and a CORBA exception also get the "not imported" line.
bool Pennick::ImportConfiguration(Nim::DeviceClass configClass, const std::string& name, const std::string& path) {
  out_ << "Importing configuration " << kDQ << name << kDQ << " from: " << path << std::endl;
  std::vector<std::string> lines;
  const ReadResult read = ReadConfigurationLines(path, &lines);
  if (read.status == ReadStatus::kOpenFailed) {
    out_ << "Failure accessing configuration data for " << path << ": " << read.error << std::endl;
    return Failed();
  }
  const auto notImported = [&] {
    out_ << "Configuration " << kDQ << name << kDQ << " not imported." << std::endl;
    return Failed();
  };
  if (read.status == ReadStatus::kReadFailed) {
    // The service replaces a stored configuration whole: a part of the
    // file would replace a good configuration with a broken one.
    out_ << "Error reading data for " << kDQ << path << kDQ << ": " << read.error << std::endl;
    return notImported();
  }
  Nim::SeqStr seq;
  // The length is set first because indexing a CORBA sequence does not extend it. Assigning a
  // const char* to an element copies the text, so the sequence does not depend on lines.
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  try {
    // An answer of false is a refusal without a reason and leaves the try block for the same
    // ending as an exception. SystemException is caught ahead of its base class so that its
    // description gets printed.
    if (config_->SetConfiguration(name.c_str(), configClass, seq)) return Imported();
  } catch (const CORBA::SystemException& ex) {
    out_ << "Error importing configuration: " << Describe(ex) << std::endl;
  } catch (const CORBA::Exception&) {
  }
  return notImported();
}

bool Pennick::AddSyncEngine(const std::string& name, const std::string& host, const std::string& configuration) {
  out_ << "Adding Sync Engine " << kDQ << name << kDQ << " on host: " << kDQ << host << kDQ
       << " with configuration: " << configuration << std::endl;
  Nim::SEInfo engine;
  engine.rtrName = name.c_str();
  engine.marker = "";
  // The same for each engine added here: ImportSyncEngines reads a name, a configuration and a
  // host, but no server.
  engine.server = "ZURA";
  engine.host = host.c_str();
  engine.hostIP = "";
  engine.configurationID = configuration.c_str();
  try {
    if (config_->DefineSE(engine)) return Imported();
  } catch (const CORBA::SystemException& ex) {
    out_ << "Unable to add Sync Engine " << kDQ << name << kDQ << ": " << Describe(ex) << std::endl;
  } catch (const CORBA::Exception&) {
  }
  out_ << "Sync Engine " << kDQ << name << kDQ << " not added." << std::endl;
  return Failed();
}

// Sends a complete definition, with empty text for what the instruction file has no key for. The
// DSM is defined but not registered; that call belongs to ConvertDSMs.
bool Pennick::AddDSM(const std::string& name, const std::string& host, const std::string& server,
                     const std::string& configuration) {
  out_ << "Adding DSM " << kDQ << name << kDQ << " on host/server: " << kDQ << host << "/" << server << kDQ
       << " with configuration: " << configuration << std::endl;
  Nim::DSInfo dsm;
  dsm.dsmName = name.c_str();
  dsm.dsmType.typeName = "";
  dsm.dsmType.protocol.length(0);
  // Enums and booleans of an IDL struct have no initial value in the C++ mapping, so state,
  // attached and autorun have to be set before the struct is sent.
  dsm.state = Nim::null;
  dsm.host = host.c_str();
  dsm.hostIP = "";
  dsm.marker = "";
  dsm.server = server.c_str();
  dsm.hostLocation = "";
  dsm.configurationID = configuration.c_str();
  dsm.deviceName = "";
  dsm.deviceLocation = "";
  dsm.attached = false;
  dsm.autorun = false;
  try {
    if (config_->DefineDS(dsm)) return Imported();
  } catch (const CORBA::SystemException& ex) {
    out_ << "Unable to add DSM " << kDQ << name << kDQ << ": " << Describe(ex) << std::endl;
  } catch (const CORBA::Exception&) {
  }
  out_ << "DSM " << kDQ << name << kDQ << " not added." << std::endl;
  return Failed();
}

// Goes through the stored DSMs in one pass; a refused step is reported and the pass goes on. The
// exit code is not taken from RunResult, which would report that nothing was imported, as a
// conversion counts no imports.
int Pennick::ConvertDSMs() {
  try {
    out_ << "DSM conversion mode." << std::endl << "Converting existing DSMs..." << std::endl;
    Nim::DSInfoSeq_var list = config_->ListDefinedDS();
    out_ << "Converting " << list->length() << " DSM items...\n" << std::flush;
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      // A reference into the list, not a copy: the host changed below is what both DefineDS and
      // RegisterDSM are given.
      Nim::DSInfo& dsm = list[i];
      const std::string name = dsm.dsmName.in();
      // The publishing DSM is not registered like the others.
      if (text::IEquals(name, "Pastrel")) continue;
      const std::string host = dsm.host.in();
      out_ << "\tConverting: " << name << " (" << host << ")" << std::endl;
      if (IsDottedAddress(host)) {
        std::string hostName;
        const int error = lookup_(host, &hostName);
        if (error == 0) {
          out_ << "\t***IP address " << host << " converted to host-name: " << hostName << std::endl;
          // Set before the definition is sent and kept if that is refused, so the registration
          // below carries the host name either way.
          dsm.host = hostName.c_str();
          if (!config_->DefineDS(dsm)) {
            out_ << "\t*** Error Updating DSM entry with host-name; the entry should be manually updated."
                 << std::endl;
            Failed();
          }
        } else {
          out_ << "\t***IP address conversion failure - could not convert " << host << ": (" << error << ")"
               << std::endl
               << "\t   The DSM entry should be manually updated with the appropriate hostname." << std::endl;
          Failed();
        }
      }
      // Reached whether or not the address was converted. A DSM whose address has no name is
      // registered with the address and gets the "successfully converted" line too, while the exit
      // code becomes 2.
      if (config_->RegisterDSM(dsm)) {
        out_ << name << " successfully converted " << std::endl;
      } else {
        out_ << "DSM " << kDQ << name << kDQ << " not registered." << std::endl;
        Failed();
      }
    }
    out_ << std::endl << "All known DSM's converted." << std::endl << "Exiting normally." << std::endl;
    // Reached once the whole list was gone through. An exception on the way skips the rest and
    // gives 1 instead, even if items had failed before; DSMs already handled keep their changes.
    return failures_ ? kExitItemsFailed : kExitOk;
  } catch (const CORBA::SystemException& ex) {
    err_ << "Corba ERROR: " << Describe(ex) << std::endl;
  } catch (...) {
    err_ << "Unknown ERROR Converting exiting DSMs" << std::endl;
  }
  return kExitFailed;
}

}  // namespace nim::pennick
