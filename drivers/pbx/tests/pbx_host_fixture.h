#pragma once
// What the tests of the PBX plug-in inside the DSM host share: the station
// type both the driver and the switch stand-in know, and a host whose
// processor runs without pacing against the stand-in.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsmhost/dsm_processor.h"
#include "pbx_stand_in.h"
#include "support/dsm_fixture.h"
#include "support/temp_dir.h"

namespace nim::dsmhost::test {

inline constexpr uint32_t kName = 0x8005ff00;

inline const std::vector<std::string> kStationKeys = {
    "Keys=korvExtension", "ZEPLName=station", "ListCommand=list station",
    "Entry1=,korvExtension,,8003ff00,K R,,", "Entry2=,korvName,,8005ff00,,,", "Entry3=,korvType,,8004ff00,,8410,"};

// A switch session without terminal-type echo.
inline nim::sim::PbxScript Untyped() {
  nim::sim::PbxScript script;
  script.echo = false;
  return script;
}

class PbxHostFixture : public DsmFixture {
 protected:
  explicit PbxHostFixture(nim::sim::PbxScript script) : stand_in_(std::move(script)) {}

  void SetUp() override {
    using namespace std::chrono_literals;
    DsmFixture::SetUp();
    timings_.pump_pacing = 0ms;
    timings_.pump_start_pause = 0ms;
    timings_.governor_limit = 1000000;
    timings_.governor_wait = 5s;
    timings_.router_call_bound = 5s;
    timings_.diagnosis_folder = folder_.path();
    DestroyServant();
    CreateServantWith(std::make_unique<DSMProcessor>(timings_));
    std::map<std::string, std::string> keys;
    for (const auto& line : kStationKeys) keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    stand_in_.Store().AddType(nim::sim::PbxObjectType::FromSection(keys));
  }

  // Sends a change to the host as the router would; *text gets the answer's
  // message and objects.
  Nim::UpdateResult Update(const std::vector<std::string>& values, std::string* text = nullptr) {
    Nim::ChangeDescriptor cd;
    cd.transID = 11;
    cd.trans_context = CORBA::string_dup("");
    cd.source_name = CORBA::string_dup("LDAP1");
    cd.valStrings = SeqStrOf(values);
    Nim::UpdateMsg_var msg;
    const Nim::UpdateResult result = callback_->Update(cd, msg.out());
    if (text != nullptr) {
      *text = static_cast<const char*>(msg->msgText);
      for (CORBA::ULong i = 0; i < msg->msgObjects.length(); ++i) *text += "\n" + std::string(msg->msgObjects[i]);
    }
    return result;
  }

  std::string Log() {
    std::string all;
    for (const auto& [level, line] : log_.Lines()) all += std::to_string(level) + ": " + line + "\n";
    return all;
  }

  nim::test::TempDir folder_;
  // The local store's folder: the servant writes to it until TearDown ends it.
  nim::test::TempDir data_;
  ProcessorTimings timings_;
  nim::sim::PbxStandIn stand_in_;
};

}  // namespace nim::dsmhost::test
