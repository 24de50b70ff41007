/*
 * Keeps events and DSM definitions in plain vectors and answers the service calls from them. Calls
 * are logged before a scripted refusal or fault takes effect, so a test sees failed attempts too.
 * The builders at the end make events, groups and items with their fields filled in, ready to be
 * put into the fake.
 */
#include "scheduler_fakes.h"

#include <algorithm>

namespace nim::varnel::testing {

// An event whose ID is already held is replaced in place and keeps its position, so an add also
// serves as an update; a new ID goes to the end.
CORBA::Boolean EventsScheduler::addEvent(const Nim::GWEvent& event) {
  calls.push_back("add " + std::to_string(event.eventID));
  if (refuseAdd.count(event.eventID) != 0) return false;
  auto same = std::find_if(events.begin(), events.end(), [&](const Nim::GWEvent& e) { return e.eventID == event.eventID; });
  if (same != events.end()) {
    *same = event;
  } else {
    events.push_back(event);
  }
  return true;
}

// Matches by ID alone. False means either a scripted refusal or an ID that is not held.
CORBA::Boolean EventsScheduler::removeEvent(const Nim::GWEvent& event) {
  calls.push_back("remove " + std::to_string(event.eventID));
  if (refuseRemove.count(event.eventID) != 0) return false;
  auto same = std::find_if(events.begin(), events.end(), [&](const Nim::GWEvent& e) { return e.eventID == event.eventID; });
  if (same == events.end()) return false;
  events.erase(same);
  return true;
}

Nim::GWEventSeq* EventsScheduler::listEvents() {
  // Passed before the call is logged or the events are read, so a held call has no "list" entry
  // yet and later answers with the events as they are then.
  gate.Pass();
  calls.push_back("list");
  nim::test::RaiseFault(listFault);
  // The caller owns the returned sequence, as the CORBA mapping has it. It is allocated after the
  // fault is raised, so a throw leaves nothing behind.
  auto* seq = new Nim::GWEventSeq;
  // Indexing does not grow a CORBA sequence, so the length is set before the elements are
  // assigned.
  seq->length(static_cast<CORBA::ULong>(events.size()));
  for (size_t i = 0; i < events.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = events[i];
  return seq;
}

CORBA::Boolean EventsScheduler::runEvent(CORBA::Long id) {
  calls.push_back("run " + std::to_string(id));
  nim::test::RaiseFault(runFault);
  return runAnswer;
}

Nim::DSInfoSeq* EventsConfigMgr::ListDefinedDS() {
  calls.push_back("ListDefinedDS");
  nim::test::RaiseFault(listDsFault);
  auto* seq = new Nim::DSInfoSeq;
  seq->length(static_cast<CORBA::ULong>(dsms.size()));
  for (size_t i = 0; i < dsms.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = dsms[i];
  return seq;
}

// Without lines, only the DSM is listed and an existing entry for its configuration stays; DSMs
// naming the same configuration share the lines given last.
void EventsConfigMgr::AddDsm(const std::string& name, const std::string& configuration, const Lines& expandedLines) {
  Nim::DSInfo info{};
  info.dsmName = name.c_str();
  info.host = "127.0.0.1";
  info.configurationID = configuration.c_str();
  dsms.push_back(info);
  if (!expandedLines.empty()) {
    std::lock_guard<std::mutex> hold(expLock);
    expandedConfigurations[configuration] = expandedLines;
  }
}

// Assigning a const char* to a CORBA string member copies the text, so the arguments need not
// outlive the call.
Nim::GWEvent MakeEvent(long id, const std::string& name, const std::string& dateTime, long interval, bool enabled) {
  Nim::GWEvent event;
  event.eventID = id;
  event.eventName = name.c_str();
  event.eventDescription = "";
  event.dateTime = dateTime.c_str();
  event.interval = interval;
  event.lastRun = "";
  event.reportToName = "";
  event.enabled = enabled;
  event.lastResultMsg = "";
  event.bDirty = true;  // the service's list carries no meaning here
  event.bDeleted = true;
  return event;
}

// The reference points into the event's sequence. Adding another group may move the elements, so
// fill one group before adding the next.
Nim::GWGroup& AddGroup(Nim::GWEvent& event, long id, bool asynchronous) {
  const CORBA::ULong at = event.groups.length();
  event.groups.length(at + 1);
  event.groups[at].idNumber = id;
  event.groups[at].asynchronous = asynchronous;
  return event.groups[at];
}

Nim::GWEventItem& AddItem(Nim::GWGroup& group, long id, short action, const std::string& device,
                          const std::string& args) {
  // The old length is the new element's index; growing the sequence keeps the earlier items.
  const CORBA::ULong at = group.items.length();
  group.items.length(at + 1);
  Nim::GWEventItem& item = group.items[at];
  item.idNumber = id;
  item.action = action;
  item.deviceName = device.c_str();
  item.deviceClass = "DSM";
  item.bCritical = true;
  item.args = args.c_str();
  item.lastRun = "";
  item.lastResultMsg = "";
  item.enabled = true;
  item.sync = false;
  return group.items[at];
}

}  // namespace nim::varnel::testing
