/*
 * Registers sync engines and DSMs with a configuration service, writes the goals file that names
 * what should run, and reports what is not running yet. The Define functions send records built
 * here and return false with a reason when the service refuses. For an engine or a DSM the
 * configuration is stored first, under the name that the record then gives as its configurationID.
 * GoalsText produces the text that WriteGoals puts in place, and NotRunning compares the same
 * names with what the device manager reports. No state is kept between calls.
 */
#include "admin_setup.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "goals_file.h"
#include "tervak.h"

namespace nim::sim {

Nim::SeqStr ToSeq(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  return seq;
}

// Engines differ only in name here: the server is "ZURA" for each of them, while a DSM record uses
// the DSM's own name as server.
Nim::SEInfo EngineRecord(const std::string& name) {
  Nim::SEInfo info;
  info.rtrName = name.c_str();
  info.marker = "";
  info.server = "ZURA";
  info.host = "127.0.0.1";
  info.hostIP = "";
  info.configurationID = name.c_str();
  return info;
}

Nim::DSInfo DsmRecord(const std::string& name, const std::string& type) {
  Nim::DSInfo info;
  info.dsmName = name.c_str();
  info.dsmType.typeName = type.c_str();
  info.dsmType.protocol.length(0);
  info.state = Nim::null;
  info.host = "127.0.0.1";
  info.hostIP = "";
  info.marker = "";
  info.server = name.c_str();
  info.hostLocation = "";
  info.configurationID = name.c_str();
  info.deviceName = "";
  info.deviceLocation = "";
  info.attached = false;
  info.autorun = true;
  return info;
}

// The reason is written only on refusal and must not be null. CORBA exceptions are not caught, so
// they reach the caller.
bool DefineType(Nim::ConfigMgr_ptr config, const std::string& type, std::string* reason) {
  Nim::DSType definition;
  definition.typeName = type.c_str();
  definition.protocol.length(0);
  if (config->DefineDSType(definition)) return true;
  *reason = "the service refused the DSM type " + type + " (see vodud.log)";
  return false;
}

bool DefineEngine(Nim::ConfigMgr_ptr config, const std::string& name, const std::vector<std::string>& lines,
                  std::string* reason) {
  if (!config->SetConfiguration(name.c_str(), Nim::se, ToSeq(lines))) {
    *reason = "the service refused the configuration of " + name + " (see vodud.log)";
    return false;
  }
  // If this step is refused, the configuration stored above stays with the service.
  if (!config->DefineSE(EngineRecord(name))) {
    *reason = "the service refused the sync engine " + name + " (see vodud.log)";
    return false;
  }
  return true;
}

bool DefineDsm(Nim::ConfigMgr_ptr config, const std::string& name, const std::vector<std::string>& lines,
               std::string* reason) {
  if (!config->SetConfiguration(name.c_str(), Nim::ds, ToSeq(lines))) {
    *reason = "the service refused the configuration of " + name + " (see vodud.log)";
    return false;
  }
  if (!config->DefineDS(DsmRecord(name))) {
    *reason = "the service refused the DSM " + name + " (see vodud.log)";
    return false;
  }
  return true;
}

// The pieces are joined without a separator, so FormatGoalLine has to supply the line ends.
std::string GoalsText(const std::string& engine, const std::vector<std::string>& dsms) {
  std::string text = tervak::FormatGoalLine("se", engine, "1");
  for (const std::string& dsm : dsms) text += tervak::FormatGoalLine("dsm", dsm, "DSM_RUNNING");
  return text;
}

bool WriteGoals(const std::string& path, const std::string& text, std::string* reason) {
  // The text goes to a neighbour in the same directory and is then renamed over the target, so on
  // POSIX a reader finds either the old file or the complete new one.
  const std::string aside = path + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered data may fail only when it is written out, so the flush comes before the check. A
    // failed open is caught by the same check.
    out.flush();
    if (!out) {
      *reason = "cannot write " + aside;
      return false;
    }
  }
  if (std::rename(aside.c_str(), path.c_str()) != 0) {
    std::remove(aside.c_str());
    *reason = "cannot rename " + aside + " to " + path;
    return false;
  }
  return true;
}

// An empty result means that everything is up; otherwise each entry names one engine or DSM and
// its state.
std::vector<std::string> NotRunning(Nim::DeviceMgr_ptr device, const std::string& engine,
                                    const std::vector<std::string>& dsms) {
  std::vector<std::string> missing;
  Nim::SESeq_var active = device->ListActiveSE();
  bool engine_active = false;
  for (CORBA::ULong i = 0; i < active->length(); ++i) engine_active |= engine == active[i].rtrName.in();
  if (!engine_active) missing.push_back(engine + " not active");
  Nim::DSInfoSeq_var polled = device->PollDevices();
  for (const std::string& dsm : dsms) {
    // This text survives when the poll does not list the DSM, which is why the comparison below
    // uses texts and not the enum.
    std::string state = "not known to the service";
    for (CORBA::ULong i = 0; i < polled->length(); ++i) {
      if (dsm == polled[i].dsmName.in()) state = tervak::TERVAK::StateToText(polled[i].state);
    }
    if (state != tervak::TERVAK::StateToText(Nim::running)) missing.push_back(dsm + ": " + state);
  }
  return missing;
}

// Finds the longest end of before that is also the start of now. With before {a, b, c} and now {b,
// c, d}, a run of 3 fails and 2 matches, so the new lines begin at now[2]. If either list is empty
// the result is 0.
size_t CommonRun(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (size_t run = std::min(before.size(), now.size()); run > 0; --run) {
    if (std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(run),
                   before.end() - static_cast<std::ptrdiff_t>(run))) {
      return run;
    }
  }
  return 0;
}

}  // namespace nim::sim
