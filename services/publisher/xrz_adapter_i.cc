#include "publisher/xrz_adapter_i.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "orb/call_timeout.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

XRZAdapter_i::XRZAdapter_i(PublishTimings timings) : timings_(timings), queue_(timings) {}

XRZAdapter_i::~XRZAdapter_i() {
  std::lock_guard<std::mutex> hold(lock_);
  subscribers_.clear();
}

CORBA::Long XRZAdapter_i::RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) {
  SubscriberRecord record;
  record.name = name != nullptr ? name : "unknown";
  record.callback = xrz::AdapterCB::_duplicate(cb);
  for (CORBA::ULong i = 0; i < types.length(); ++i) record.types.emplace_back(types[i].in());

  // Replacing the older record, starting the redelivery and numbering and
  // appending the new one happen under one take of the lock: a change
  // published meanwhile reaches one of the two records, and two
  // registrations never share an id.
  CORBA::Long id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RemoveByNameLocked(record.name);
    queue_.Start(record.name, cb);
    id = NextIdLocked();
    record.id = id;
    subscribers_.push_back(std::move(record));
  }
  std::ostringstream text;
  text << "Attaching subscriber: " << id << "\n"
       << "Subscribing to: \n\n";
  for (CORBA::ULong i = 0; i < types.length(); ++i) text << types[i].in() << "\n";
  text << "\n";
  std::cerr << text.str() << std::flush;
  return id;
}

void XRZAdapter_i::ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) {
  if (flag) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto it =
      std::find_if(subscribers_.begin(), subscribers_.end(), [id](const SubscriberRecord& r) { return r.id == id; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void XRZAdapter_i::EnqueueFor(SubscriberRecord& record, const std::vector<std::string>& lines) {
  record.queued = true;
  if (!queue_.Enqueue(record.name, lines)) {
    std::cerr << "Pending list of subscriber " << record.name << " is full: change dropped." << std::endl;
  }
}

void XRZAdapter_i::Publish(const std::vector<std::string>& lines) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();

  std::lock_guard<std::mutex> hold(lock_);
  for (SubscriberRecord& record : subscribers_) {
    try {
      if (!Accepts(record, lines)) continue;
      if (CORBA::is_nil(record.callback) || record.queued) {
        EnqueueFor(record, lines);
        continue;
      }
      try {
        // A subscriber that stopped reading holds the pass, and the router
        // waiting on it, only this long.
        PublishQueue::Send(record.callback, data, timings_.send_bound);
      } catch (const CORBA::SystemException& ex) {
        std::cerr << server::CorbaServer::DescribeException(ex) << std::endl;
        EnqueueFor(record, lines);
      } catch (...) {
        EnqueueFor(record, lines);
      }
    } catch (const CORBA::SystemException& ex) {
      std::cerr << "While publishing: " << server::CorbaServer::DescribeException(ex) << std::endl;
    } catch (...) {
      std::cerr << "Unknown error while publishing!" << std::endl;
    }
  }
}

void XRZAdapter_i::Shutdown() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    try {
      if (!CORBA::is_nil(it->callback)) {
        orb::ScopedCallTimeout bounded(timings_.send_bound);
        it->callback->disconnect();
      }
      it = subscribers_.erase(it);
    } catch (const CORBA::SystemException& ex) {
      std::cerr << "CORBA error on shutdown: " << server::CorbaServer::DescribeException(ex) << std::endl;
      ++it;
    } catch (...) {
      std::cerr << "Unknown error on shutdown." << std::endl;
      ++it;
    }
  }
}

CORBA::Long XRZAdapter_i::NextId() {
  std::lock_guard<std::mutex> hold(lock_);
  return NextIdLocked();
}

CORBA::Long XRZAdapter_i::NextIdLocked() const {
  CORBA::Long highest = 0;
  for (const SubscriberRecord& record : subscribers_) highest = std::max(highest, record.id);
  return subscribers_.empty() ? 1 : highest + 1;
}

void XRZAdapter_i::RemoveByName(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoveByNameLocked(name);
}

void XRZAdapter_i::RemoveByNameLocked(const std::string& name) {
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&name](const SubscriberRecord& r) { return r.name == name; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

bool XRZAdapter_i::Accepts(const SubscriberRecord& record, const std::vector<std::string>& change) const {
  return filter_.Accepts(record.types, change, Settings().PublishXML());
}

std::vector<XRZAdapter_i::RecordView> XRZAdapter_i::Records() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<RecordView> views;
  for (const SubscriberRecord& record : subscribers_) views.push_back({record.id, record.name, record.queued});
  return views;
}

}  // namespace nim::pastrel
