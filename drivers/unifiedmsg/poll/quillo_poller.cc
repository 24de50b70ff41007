#include "poll/quillo_poller.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ini/ini_file.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::um {

namespace {

constexpr char kSubscriberType[] = "vomaxSub";
constexpr char kCosType[] = "vomaxCos";
constexpr char kSubscriberAttribute[] = "subSeqNo";
constexpr char kCosAttribute[] = "cosSeqNo";
constexpr char kSequenceSection[] = "Sequence";

// A number in 0..99,999,999 written in decimal digits only; -1 otherwise.
int SequenceValue(const std::string& text) {
  if (text.empty() || text.size() > 8) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The minutes at the start of the text ("7x" is 7, none is 0), as milliseconds; 0 when out of range.
std::int64_t PeriodMilliseconds(const std::string& text) {
  errno = 0;
  const long long minutes = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || minutes < 1 || minutes > QuilloPoller::kMaxPeriodMinutes) return 0;
  return static_cast<std::int64_t>(minutes) * 60000;
}

}  // namespace

QuilloPoller::QuilloPoller(PollTarget& target, PollerSettings settings)
    : target_(target), settings_(std::move(settings)) {
  ConvertMessage(msg::MSG_TRACE, "Starting Quillo polling");
  period_ms_ = PeriodMilliseconds(settings_.period_text);
  if (period_ms_ == 0) {
    ConvertMessage(msg::MSG_INFO, "Invalid Polling Time period!");
    ConvertMessage(msg::MSG_INFO, "***Warning*** TslMsg Polling will not run!");
  }
}

QuilloPoller::~QuilloPoller() { Stop(); }

void QuilloPoller::Stop() {
  thread_.StopAndJoin();
  // A pass holds the poll lock throughout; a Poll that gets it later sees the stop.
  std::lock_guard<std::mutex> wait_for_pass(poll_lock_);
}

bool QuilloPoller::Start(Sleeper sleeper) {
  if (!Valid()) return false;
  if (!sleeper) sleeper = [this](std::chrono::milliseconds d) { return thread_.SleepUnlessStopping(d); };
  const std::chrono::milliseconds period(period_ms_);
  return thread_.Start([this, sleeper, period] {
    ReadStartingNumbers();
    // A poke that came while the numbers were read.
    if (poll_requested_ && !thread_.StopRequested()) Poll();
    while (sleeper(period) && !thread_.StopRequested()) Poll();
  });
}

void QuilloPoller::ReadStartingNumbers() {
  {
    std::lock_guard<std::mutex> lock(poll_lock_);
    LoadNumbers();
    // Without numbers kept from an earlier run, the first reading handles nothing.
    if (last_subscriber_ < 0) last_subscriber_ = ReadSequence(settings_.subscriber_sequence_dn, kSubscriberAttribute);
    if (last_subscriber_ < 0) ConvertMessage(msg::MSG_ERROR, "error getting vomaxSub sequence number");
    if (last_cos_ < 0) last_cos_ = ReadSequence(settings_.cos_sequence_dn, kCosAttribute);
    if (last_cos_ < 0) ConvertMessage(msg::MSG_ERROR, "error getting vomaxCos sequence number");
    SaveNumbers();
  }
  {
    std::lock_guard<std::mutex> lock(start_lock_);
    started_ = true;
  }
  started_wake_.notify_all();
}

bool QuilloPoller::WaitUntilStarted(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(start_lock_);
  return started_wake_.wait_for(lock, wait, [this] { return started_; });
}

int QuilloPoller::LastSubscriber() {
  std::lock_guard<std::mutex> lock(poll_lock_);
  return last_subscriber_;
}

int QuilloPoller::LastCos() {
  std::lock_guard<std::mutex> lock(poll_lock_);
  return last_cos_;
}

bool QuilloPoller::Poll() {
  poll_requested_ = true;
  {
    // Before the starting numbers are read the thread serves the request.
    std::lock_guard<std::mutex> lock(start_lock_);
    if (!started_) return true;
  }
  for (;;) {
    std::unique_lock<std::mutex> lock(poll_lock_, std::try_to_lock);
    // The running poll sees the request and makes one more pass.
    if (!lock) return true;
    while (poll_requested_.exchange(false) && !thread_.StopRequested()) PollOnce();
    lock.unlock();
    // A request that came after the last pass looked is served here.
    if (!poll_requested_ || thread_.StopRequested()) return true;
  }
}

int QuilloPoller::ReadSequence(const std::string& dn, const std::string& attribute) {
  TslMsgStore::ReadResult read;
  if (!target_.ReadEntryLocked(dn, &read)) return -1;
  int value = -1;
  bool seen = false;
  for (size_t i = 0; i < read.names.size() && i < read.values.size(); ++i) {
    if (!nim::text::IEquals(read.names[i], attribute)) continue;
    seen = true;
    value = SequenceValue(read.values[i]);
  }
  if (seen && value < 0) ConvertMessage(msg::MSG_ERROR, "%s of %s is not a sequence number", attribute.c_str(), dn.c_str());
  return value;
}

bool QuilloPoller::Handle(bool subscriber, int n) {
  const std::string number = std::to_string(n);
  std::string filter;
  if (subscriber) {
    ConvertMessage(msg::MSG_INFO, "vomaxSub object change, seq# %d", n);
    filter = std::string("(&(nodeId=0)(") + kSubscriberAttribute + "=" + number + "))";
  } else {
    ConvertMessage(msg::MSG_INFO, "vomaxCos object change, seq# %d", n);
    filter = std::string("(") + kCosAttribute + "=" + number + ")";
  }
  {
    // The driver's Sending for this number finds it; a number still on its
    // way from an earlier reading keeps its place.
    std::lock_guard<std::mutex> lock(flight_lock_);
    auto found = flights_.find(filter);
    if (found == flights_.end()) {
      Flight flight;
      flight.subscriber = subscriber;
      flight.number = n;
      flight.order = next_order_++;
      found = flights_.emplace(filter, flight).first;
    }
    found->second.handing = true;
  }
  const std::string answer = target_.OnObjectIntercepted(
      filter, subscriber ? settings_.subscriber_root : settings_.cos_root, subscriber ? kSubscriberType : kCosType);
  {
    std::lock_guard<std::mutex> lock(flight_lock_);
    const auto found = flights_.find(filter);
    if (found != flights_.end()) {
      found->second.handing = false;
      if (found->second.count <= 0) flights_.erase(found);
    }
  }
  if (answer == "SUCCESS") return true;
  // Only a number no entry carries (skipped by the messaging system) is
  // passed over; after a reset most numbers are, so it is traced only.
  if (answer.empty()) {
    ConvertMessage(msg::MSG_TRACE, "Polling update may have Failed");
    return true;
  }
  return false;
}

void QuilloPoller::Sending(const std::string& filter) {
  std::lock_guard<std::mutex> lock(flight_lock_);
  // Only a number the poller hands now: a change read otherwise is not the poller's.
  const auto found = flights_.find(filter);
  if (found != flights_.end() && found->second.handing) ++found->second.count;
}

void QuilloPoller::Taken(const std::string& filter) {
  std::lock_guard<std::mutex> lock(flight_lock_);
  const auto found = flights_.find(filter);
  if (found == flights_.end() || found->second.count <= 0) return;
  if (--found->second.count == 0 && !found->second.handing) flights_.erase(found);
}

int QuilloPoller::SavedNumber(bool subscriber, int last) {
  std::lock_guard<std::mutex> lock(flight_lock_);
  const Flight* earliest = nullptr;
  for (const auto& entry : flights_) {
    const Flight& flight = entry.second;
    if (flight.subscriber != subscriber || flight.count <= 0) continue;
    if (earliest == nullptr || flight.order < earliest->order) earliest = &flight;
  }
  if (earliest == nullptr) return last;
  // The number before it, across the wrap: the next process walks on from there.
  return earliest->number == 0 ? kMaxSequence : earliest->number - 1;
}

int QuilloPoller::SavedSubscriber() {
  std::lock_guard<std::mutex> lock(poll_lock_);
  return SavedNumber(true, last_subscriber_);
}

int QuilloPoller::SavedCos() {
  std::lock_guard<std::mutex> lock(poll_lock_);
  return SavedNumber(false, last_cos_);
}

bool QuilloPoller::OnSubscriberChange(int n) { return Handle(true, n); }
bool QuilloPoller::OnCosChange(int n) { return Handle(false, n); }

bool QuilloPoller::Pass(bool subscriber, int first, int last, int* current) {
  for (int n = first; n <= last; ++n) {
    if (thread_.StopRequested() || !Handle(subscriber, n)) {
      if (!thread_.StopRequested()) ConvertMessage(msg::MSG_ERROR, "Polling update Failed");
      *current = n - 1;
      return false;
    }
  }
  return true;
}

void QuilloPoller::PollOnce() {
  ConvertMessage(msg::MSG_TRACE, "Running TslMsg Update");
  int old_numbers[2] = {last_subscriber_, last_cos_};
  for (int k = 0; k < 2; ++k) {
    const bool subscriber = k == 0;
    int& old = old_numbers[k];
    int current = ReadSequence(subscriber ? settings_.subscriber_sequence_dn : settings_.cos_sequence_dn,
                               subscriber ? kSubscriberAttribute : kCosAttribute);
    if (current < 0) {
      ConvertMessage(msg::MSG_ERROR, subscriber ? "error getting vomaxSub sequence number"
                                                : "error getting vomaxCos sequence number");
      current = old;
    }
    if (old < 0) old = current;
    bool done = true;
    if (old > current && !(old > kMaxSequence - kWrapWindow && current < kWrapWindow)) {
      // A reset: the numbers above the new one were given before it and
      // are not walked; the new one and a few below it are handled again.
      ConvertMessage(msg::MSG_WARNING, "%s sequence number went back from %d to %d: taken as a reset",
                     subscriber ? kSubscriberType : kCosType, old, current);
      old = std::max(-1, current - kResetLookBack);
    }
    if (old > current) {
      // The number wrapped: up to the highest number first, then from 0.
      int reached = kMaxSequence;
      done = Pass(subscriber, old + 1, kMaxSequence, &reached);
      // After a failed wrap pass the poll ends; the next starts at the failed number.
      if (!done) current = reached;
      old = -1;
    }
    if (done) Pass(subscriber, old + 1, current, &current);
    (subscriber ? last_subscriber_ : last_cos_) = current;
  }
  SaveNumbers();
}

void QuilloPoller::LoadNumbers() {
  if (settings_.sequence_file.empty()) return;
  nim::ini::IniDocument doc;
  if (nim::ini::LoadDocument(settings_.sequence_file, &doc) != nim::ini::ReadStatus::kOk) return;
  std::string text;
  if (doc.GetValue(kSequenceSection, kSubscriberAttribute, &text)) last_subscriber_ = SequenceValue(text);
  if (doc.GetValue(kSequenceSection, kCosAttribute, &text)) last_cos_ = SequenceValue(text);
}

void QuilloPoller::SaveNumbers() {
  if (settings_.sequence_file.empty()) return;
  // A change still on its way to the router is read again by the next
  // process: the numbers saved stay below it.
  const int subscriber = SavedNumber(true, last_subscriber_);
  const int cos = SavedNumber(false, last_cos_);
  std::string error;
  const bool saved = nim::ini::UpdateDocument(
      settings_.sequence_file,
      [&](nim::ini::IniDocument& doc) {
        doc.SetValue(kSequenceSection, kSubscriberAttribute, std::to_string(subscriber));
        doc.SetValue(kSequenceSection, kCosAttribute, std::to_string(cos));
        return true;
      },
      &error);
  if (!saved) {
    ConvertMessage(msg::MSG_ERROR, "Cannot write the sequence numbers to %s: %s", settings_.sequence_file.c_str(),
                   error.c_str());
  }
}

}  // namespace nim::um
