#pragma once
// The scheduler and the DSM definitions as the event scheduling dialog sees
// them: events kept in memory, every call recorded, refusals and faults
// scripted. Served in the test ORB's root POA; the calls come on the ORB's
// threads while the test waits in a call, so nothing here needs a lock.

#include <set>
#include <string>
#include <vector>

#include "support/admin_fakes.h"
#include "tools_fakes.h"

namespace nim::varnel::testing {

class EventsScheduler : public nim::test::FakeScheduler {
 public:
  CORBA::Boolean addEvent(const Nim::GWEvent& event) override;
  CORBA::Boolean removeEvent(const Nim::GWEvent& event) override;
  Nim::GWEventSeq* listEvents() override;
  CORBA::Boolean runEvent(CORBA::Long id) override;

  // The service's events, in its order.
  std::vector<Nim::GWEvent> events;
  // "add 3", "remove 3", "list", "run 3".
  Lines calls;
  std::set<long> refuseAdd;
  std::set<long> refuseRemove;
  nim::test::FakeFault listFault = nim::test::FakeFault::kNone;
  nim::test::FakeFault runFault = nim::test::FakeFault::kNone;
  bool runAnswer = true;
  // Holds listEvents' answer back, so that a test can give it up.
  nim::test::CallGate gate;
};

class EventsConfigMgr : public ToolsConfigMgr {
 public:
  Nim::DSInfoSeq* ListDefinedDS() override;
  void AddDsm(const std::string& name, const std::string& configuration, const Lines& expandedLines = {});
  std::vector<Nim::DSInfo> dsms;
  nim::test::FakeFault listDsFault = nim::test::FakeFault::kNone;
};

using ServedScheduler = Served<EventsScheduler, Nim::GWScheduler>;
using ServedEventsConfigMgr = Served<EventsConfigMgr, Nim::ConfigMgr>;

// An event as the service lists it.
Nim::GWEvent MakeEvent(long id, const std::string& name, const std::string& dateTime, long interval = 0,
                       bool enabled = true);
Nim::GWGroup& AddGroup(Nim::GWEvent& event, long id, bool asynchronous = false);
Nim::GWEventItem& AddItem(Nim::GWGroup& group, long id, short action, const std::string& device,
                          const std::string& args = "");

}  // namespace nim::varnel::testing
