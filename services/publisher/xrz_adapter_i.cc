#include "publisher/xrz_adapter_i.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "net/connection_cut.h"
#include "orb/call_timeout.h"
#include "publisher/caller_address.h"
#include "publisher/confirmed_update.h"
#include "publisher/publish_log.h"
#include "publisher/publisher_settings.h"
#include "publisher/registration_refusal.h"
#include "server/corba_server.h"
#include "text/ascii_case.h"

namespace nim::pastrel {

namespace {

using Clock = std::chrono::steady_clock;

// Changes one delivery thread sends for a subscriber before the next
// subscriber in the ready list has its turn.
constexpr int kBatch = 64;

// A failure that says the subscriber did not answer at all, or that its
// object is gone (as opposed to a callback that answered with an exception,
// a user exception arriving as UNKNOWN): its changes then wait under its
// name.
bool NoAnswer(const CORBA::SystemException& ex) {
  return CORBA::TRANSIENT::_downcast(&ex) != nullptr || CORBA::COMM_FAILURE::_downcast(&ex) != nullptr ||
         CORBA::TIMEOUT::_downcast(&ex) != nullptr || CORBA::OBJECT_NOT_EXIST::_downcast(&ex) != nullptr;
}

// The text of the XML change's element <name>, as it was written (escaped).
std::string ElementText(const XRZData& data, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  for (CORBA::ULong i = 0; i < data.length(); ++i) {
    const std::string line(data[i].in());
    const size_t at = line.find(open);
    if (at == std::string::npos) continue;
    const size_t begin = at + open.size();
    const size_t end = line.find(close, begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return std::string();
}

// The change as messages name it: its type, its transaction where the
// rendering carries one, its first value, its user and when Pastrel took
// it; each part cut at a length.
std::string Named(const XRZData& data) {
  constexpr size_t kShown = 200;
  auto cut = [](std::string text) { return text.size() > kShown ? text.substr(0, kShown) + "..." : text; };
  const CORBA::ULong n = data.length();
  std::string type, transaction, first, user, stamp;
  if (n > 0 && std::string(data[0].in()).rfind("<?xml", 0) == 0) {
    type = ElementText(data, "zqmType");
    transaction = ElementText(data, "transID");
    first = ElementText(data, "cdAddress") + "=" + ElementText(data, "cdValue");
    user = ElementText(data, "userID");
    stamp = ElementText(data, "timestamp");
  } else {
    // The values, then the time it was taken and the user.
    first = n > 0 ? std::string(data[0].in()) : std::string();
    type = first.substr(0, first.find('.'));
    if (n >= 3) {
      stamp = data[n - 2].in();
      user = data[n - 1].in();
    }
  }
  std::string named = "the change \"" + cut(first) + "\" (";
  if (!transaction.empty()) named += "transaction " + cut(transaction) + ", ";
  named += "type " + cut(type);
  if (n >= 3) named += ", user \"" + cut(user) + "\", taken at " + cut(stamp);
  named += ")";
  return named;
}

RenderedChange LinesOf(const XRZData& data) {
  RenderedChange lines;
  lines.reserve(data.length());
  for (CORBA::ULong i = 0; i < data.length(); ++i) lines.emplace_back(data[i].in());
  return lines;
}

}  // namespace

bool XRZAdapter_i::RulesAccept(const SubscriberRecord& record, const PublishedChange& change) const {
  // A change taken by a record without rules for its type carries no
  // variables; a record that took it over under the name may have some.
  if (change.variables.empty()) {
    const auto entry = record.filter.first.find(change.lowered_type);
    if (entry != record.filter.first.end() && record.filter.entries[entry->second].has_rules) {
      return filter_.Accepts(record.filter, change.type, ChangeVariables(LinesOf(change.data)));
    }
  }
  return filter_.Accepts(record.filter, change.type, change.variables);
}

XRZAdapter_i::XRZAdapter_i(PublishTimings timings, RegistrationIds ids) : timings_(timings), ids_(std::move(ids)) {}

XRZAdapter_i::~XRZAdapter_i() {
  StopDelivery();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& entry : calls_) AbandonRequest(entry.second.unanswered);
    calls_.clear();
  }
  ReleaseAnsweredRequests();
  std::lock_guard<std::mutex> hold(lock_);
  ready_.clear();
  parked_.clear();
  timers_.clear();
  subscribers_.clear();
}

void XRZAdapter_i::StopDelivery() {
  threads_.StopAndJoin();
  closers_.StopAndJoin();
}

CORBA::Long XRZAdapter_i::RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) {
  // A name is written into lines and kept in memory with every record of
  // it: a long one is refused before anything is made of it.
  const size_t name_bytes = name != nullptr ? std::strlen(name) : 0;
  if (name_bytes > kNameBytes) {
    WriteLine("Registration of subscriber " + std::string(name, 64) + "... refused: its name is " +
              std::to_string(name_bytes) + " bytes, more than " + std::to_string(kNameBytes) + ".");
    throw CORBA::BAD_PARAM(kRefusedName, CORBA::COMPLETED_NO);
  }
  auto record = std::make_shared<SubscriberRecord>();
  record->name = name != nullptr ? name : "unknown";
  record->callback = xrz::AdapterCB::_duplicate(cb);
  record->endpoint = PublishQueue::Endpoint(cb);
  if (record->endpoint.empty()) {
    // No address to tell its process by: it shares nothing with others.
    static std::atomic<unsigned long> unaddressed{0};
    record->endpoint = "(no address #" + std::to_string(++unaddressed) + ")";
  }
  record->peer = CallerAddress();
  if (record->peer.empty()) record->peer = "(this process)";
  record->host = CallerHost(record->peer);
  for (CORBA::ULong i = 0; i < types.length(); ++i) {
    record->types.emplace_back(types[i].in());
    record->text_size += record->types.back().size();
  }
  // The bounds are checked before the rules are compiled, so that a peer
  // at its bound costs no compiling (and again once they are).
  {
    std::unique_lock<std::mutex> held(lock_);
    RefuseOverBoundsLocked(*record, held);
  }
  // The rules are compiled here, once, outside the adapter's lock; only a
  // few registrations compile at a time.
  {
    std::unique_lock<std::mutex> turn(registration_lock_);
    if (!registration_turn_.wait_for(turn, timings_.send_bound,
                                     [this] { return compiling_ < kConcurrentRegistrations; })) {
      turn.unlock();
      WriteLine("Registration of subscriber " + record->name + " refused: too many registrations at once.");
      throw CORBA::NO_RESOURCES(kRefusedBusy, CORBA::COMPLETED_NO);
    }
    ++compiling_;
  }
  std::string reason;
  bool compiled = false;
  try {
    compiled = filter_.Compile(record->types, &record->filter, &reason);
  } catch (...) {
    reason = "its rules could not be compiled";
  }
  {
    std::lock_guard<std::mutex> turn(registration_lock_);
    --compiling_;
  }
  registration_turn_.notify_one();
  if (!compiled) {
    WriteLine("Registration of subscriber " + record->name + " refused: " + reason + ".");
    throw CORBA::BAD_PARAM(kRefusedTypes, CORBA::COMPLETED_NO);
  }

  // Replacing the older record, numbering and appending the new one happen
  // under one take of the lock: a change published meanwhile reaches one of
  // the two records, and two registrations never share an id. Changes
  // waiting under the name go out first, after the redelivery delay, and
  // only once a call still under way under the name has ended; the new ones
  // wait behind them.
  CORBA::Long id;
  {
    std::unique_lock<std::mutex> held(lock_);
    RefuseOverBoundsLocked(*record, held);
    std::string id_error;
    if (!ids_.Next(&id, &id_error)) {
      held.unlock();
      WriteLine("Registration of subscriber " + record->name + " refused: " + id_error + ".");
      throw CORBA::NO_RESOURCES(kRefusedIds, CORBA::COMPLETED_NO);
    }
    RemoveByNameLocked(record->name, record);
    // Its process has just called: whatever was said of it before (a
    // process that ended may have had its port) is not held against it.
    const auto known = endpoints_.find(record->endpoint);
    if (known != endpoints_.end() && !known->second.probing) known->second.silent = known->second.gone = false;
    record->id = id;
    if (queue_.HasPending(record->name) || record->Queued() || calls_.count(record->name) != 0) {
      record->route = SubscriberRecord::Route::kCatchingUp;
      SetRetryLocked(record, timings_.before_pass);
    }
    subscribers_.push_back(record);
    if (!record->outbox.empty()) ScheduleLocked(record);
  }
  std::ostringstream text;
  text << "Attaching subscriber: " << id << "\n"
       << "Subscribing to: \n\n";
  for (CORBA::ULong i = 0; i < types.length(); ++i) text << types[i].in() << "\n";
  text << "\n";
  WriteText(text.str());
  return id;
}

void XRZAdapter_i::ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) {
  if (flag) return;
  std::unique_lock<std::mutex> held(lock_);
  const auto it =
      std::find_if(subscribers_.begin(), subscribers_.end(), [id](const RecordPtr& r) { return r->id == id; });
  if (it == subscribers_.end()) {
    held.unlock();
    WriteLine("Release of registration " + std::to_string(id) + ": no such registration, nothing released.");
    return;
  }
  notes_.push_back("Released subscriber " + (*it)->name + " (id " + std::to_string(id) + ").");
  // Nothing more is sent to it. What had been handed to it and not yet
  // sent waits under its name, like the pending changes a removed record
  // leaves, for a later registration under that name.
  const RecordPtr record = *it;
  // Taken out before the record goes, so that they stay kept as accepted.
  std::deque<ChangePtr> unsent;
  unsent.swap(record->outbox);
  for (const ChangePtr& change : unsent) LeftOutboxLocked(change);
  record->outbox_bytes = 0;
  RemoveLocked(it);
  held.unlock();
  std::vector<char> wanted(unsent.size(), 0);
  for (size_t i = 0; i < unsent.size(); ++i) {
    try {
      wanted[i] = RulesAccept(*record, *unsent[i]) ? 1 : 0;
    } catch (...) {
      WriteLine("Unknown error while publishing!");
    }
  }
  held.lock();
  for (size_t i = 0; i < unsent.size(); ++i) {
    if (wanted[i] != 0) {
      EnqueueFor(record, unsent[i],
                 "it was released with more changes unsent than its pending list holds");
    } else {
      journal_->Finish(record->name, unsent[i]->seq);
    }
  }
  ReportDropsLocked(record);
  WriteNotes(held);
}

bool XRZAdapter_i::Wanted(const SubscriberRecord& record, const PublishedChange& change) const {
  return record.filter.first.count(change.lowered_type) != 0;
}

bool XRZAdapter_i::Publish(const std::vector<std::string>& lines, std::string* failure_out) {
  // Rendered, typed and split into variables once for all subscribers.
  auto change = std::make_shared<PublishedChange>();
  change->data.length(static_cast<CORBA::ULong>(lines.size()));
  change->bytes = sizeof(PublishedChange);
  for (size_t i = 0; i < lines.size(); ++i) {
    change->data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
    change->bytes += lines[i].size() + 1 + sizeof(char*);
  }
  change->type = GetChangeType(lines, Settings().PublishXML());
  change->lowered_type = text::AsciiLowerCopy(change->type);

  std::unique_lock<std::mutex> held(lock_);
  // From the exit on nothing more is kept: the change is refused, so that
  // the router keeps it for the next run.
  if (closing_ || threads_.StopRequested()) {
    if (failure_out != nullptr) *failure_out = "Pastrel is stopping";
    return false;
  }
  std::vector<RecordPtr> takers;
  std::vector<std::string> names;
  std::vector<std::pair<RecordPtr, std::string>> refused;
  for (const RecordPtr& record : subscribers_) {
    // A subscriber without an entry for the type never gets the change;
    // its rules, if any, are evaluated by the delivery thread.
    if (!Wanted(*record, *change)) continue;
    std::string over = record->outbox.size() >= kOutboxLimit ? std::string("its outbox was full")
                                                              : OverBoundsLocked(*record, change->bytes);
    if (!over.empty()) {
      refused.emplace_back(record, std::move(over));
      continue;
    }
    takers.push_back(record);
    names.push_back(record->name);
  }
  // Its values are split into variables only when a rule of a subscriber
  // taking it reads them: otherwise the change is held in one form only.
  const bool read_by_rules = std::any_of(takers.begin(), takers.end(), [&change](const RecordPtr& record) {
    const auto entry = record->filter.first.find(change->lowered_type);
    return entry != record->filter.first.end() && record->filter.entries[entry->second].has_rules;
  });
  if (read_by_rules) change->variables = ChangeVariables(lines);
  // Kept before the router hears it was taken, so that a crash loses none
  // of it for a subscriber that registers again. A change that cannot be
  // kept is taken by nobody: the router keeps it and offers it again.
  std::string failure;
  change->seq = journal_->Accept(names, change->data, &failure);
  if (!failure.empty()) {
    if (!journal_failing_) {
      notes_.push_back("Pastrel: error: " + failure +
                       "; changes are refused (the router keeps them) until it can be written.");
    }
    journal_failing_ = true;
    WriteNotes(held);
    if (failure_out != nullptr) *failure_out = failure;
    return false;
  }
  if (journal_failing_ && change->seq != 0) {
    journal_failing_ = false;
    notes_.push_back("Pastrel: what is accepted is kept again.");
  }
  for (const auto& [record, reason] : refused) CountDropLocked(record, reason);
  const ChangePtr shared = std::move(change);
  for (const RecordPtr& record : takers) {
    record->outbox.push_back(shared);
    record->outbox_bytes += shared->bytes;
    EnteredOutboxLocked(shared);
    ScheduleLocked(record);
  }
  WriteNotes(held);
  return true;
}

std::string XRZAdapter_i::OverBoundsLocked(const SubscriberRecord& record, size_t bytes) const {
  const size_t own = record.outbox_bytes + queue_.Bytes(record.name) + bytes;
  if (own > kOutboxBytes) return "its outbox and pending list were full";
  const size_t share = kOutboxBytesInAll / std::max<size_t>(1, subscribers_.size() + queue_.Names());
  if (outbox_bytes_ + queue_.TotalBytes() + bytes > kOutboxBytesInAll && own > share) {
    return "the outboxes and pending lists of all subscribers were full";
  }
  return {};
}

bool XRZAdapter_i::OpenJournal(std::unique_ptr<AcceptedJournal> journal, std::string* error) {
  std::map<std::string, std::vector<AcceptedJournal::Outstanding>> outstanding;
  std::vector<std::string> notes;
  const bool opened = journal->Open(&outstanding, &notes, error);
  for (const std::string& note : notes) WriteLine(note);
  if (!opened) return false;
  std::lock_guard<std::mutex> hold(lock_);
  journal_ = std::move(journal);
  // What waits for a name is bounded as at run time, oldest first: what an
  // earlier run kept beyond that is dropped, and told.
  size_t total = 0;
  std::set<const RenderedChange*> counted;
  for (const auto& [name, changes] : outstanding) {
    size_t own = 0;
    size_t kept = 0;
    for (const auto& waiting : changes) {
      const size_t bytes = PublishQueue::ChangeBytes(*waiting.change);
      const bool held = counted.count(waiting.change.get()) != 0;
      if (own + bytes > kOutboxBytes || (!held && total + bytes > kOutboxBytesInAll)) {
        journal_->Finish(name, waiting.seq);
        continue;
      }
      own += bytes;
      if (!held) {
        counted.insert(waiting.change.get());
        total += bytes;
      }
      ++kept;
      queue_.Restore(name, waiting.change, waiting.seq);
    }
    WriteLine("Subscriber " + name + ": " + std::to_string(kept) + (kept == 1 ? " change" : " changes") +
              " accepted by an earlier run wait for its registration.");
    if (kept < changes.size()) {
      const size_t dropped = changes.size() - kept;
      WriteLine("Dropped " + std::to_string(dropped) + (dropped == 1 ? " change" : " changes") +
                " for subscriber " + name + ": more was kept for it than may wait for a subscriber.");
    }
  }
  return true;
}

bool XRZAdapter_i::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(lock_);
  return idle_.wait_for(held, timeout,
                        [this] { return threads_.StopRequested() || (ready_.empty() && busy_ == 0); }) &&
         ready_.empty() && busy_ == 0;
}

void XRZAdapter_i::Shutdown() {
  // What was handed over before the exit goes out first, within one send's
  // bound, so that the exit still answers promptly.
  const auto deadline = Clock::now() + timings_.send_bound;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (exit_began_ == Clock::time_point()) exit_began_ = Clock::now();
  }
  Flush(timings_.send_bound);
  std::vector<RecordPtr> records;
  {
    std::unique_lock<std::mutex> held(lock_);
    closing_ = true;
    // A subscriber gets its disconnect after its last change: a delivery
    // under way is given the rest of the bound to end.
    idle_.wait_until(held, deadline, [this] {
      return std::none_of(subscribers_.begin(), subscribers_.end(), [](const RecordPtr& r) { return r->in_flight; });
    });
    for (const RecordPtr& record : subscribers_) ReportDropsLocked(record);
    records.assign(subscribers_.begin(), subscribers_.end());
    WriteNotes(held);
  }
  // A call given up on (its registration released, say) that is answered
  // within the rest of the bound counts as its change delivered.
  SettleCalls(deadline);
  threads_.RequestStop();

  // Every disconnect at once, each within the send bound, and the exit
  // waits for them one bound at most: subscribers that stopped cost the
  // exit one bound, not one each. A sender still waiting then is joined
  // when the adapter goes.
  struct Closing {
    std::mutex lock;
    std::condition_variable done_changed;
    size_t done = 0;
    std::vector<char> reached;
    std::vector<std::string> failures;
  };
  auto closing = std::make_shared<Closing>();
  closing->reached.assign(records.size(), 0);
  closing->failures.assign(records.size(), std::string());
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto disconnect_some = [this, closing, next, records] {
    for (size_t i = (*next)++; i < records.size(); i = (*next)++) {
      bool reached = false;
      std::string failure;
      try {
        if (!CORBA::is_nil(records[i]->callback)) {
          orb::ScopedCallTimeout bounded(timings_.send_bound);
          records[i]->callback->disconnect();
        }
        reached = true;
      } catch (const CORBA::SystemException& ex) {
        failure = "CORBA error on shutdown: " + server::CorbaServer::DescribeException(ex);
      } catch (...) {
        failure = "Unknown error on shutdown.";
      }
      std::lock_guard<std::mutex> hold(closing->lock);
      closing->reached[i] = reached ? 1 : 0;
      closing->failures[i] = failure;
      ++closing->done;
      closing->done_changed.notify_all();
    }
  };
  const size_t senders = std::min(records.size(), kParallelDisconnects);
  size_t started = 0;
  for (size_t i = 0; i < senders; ++i) started += closers_.Start(disconnect_some) ? 1 : 0;
  if (started == 0) disconnect_some();
  const auto until = Clock::now() + timings_.send_bound + std::chrono::milliseconds(500);
  std::vector<char> reached;
  std::vector<std::string> failures;
  size_t done = 0;
  {
    std::unique_lock<std::mutex> wait(closing->lock);
    closing->done_changed.wait_until(wait, until, [&] { return closing->done == records.size(); });
    reached = closing->reached;
    failures = closing->failures;
    done = closing->done;
  }
  if (done < records.size()) {
    WriteLine("Shutdown: " + std::to_string(records.size() - done) +
              " subscribers did not take their disconnect within the bound.");
  }

  for (const std::string& failure : failures) {
    if (!failure.empty()) WriteLine(failure);
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!reached[i]) continue;
    const auto it = std::find(subscribers_.begin(), subscribers_.end(), records[i]);
    if (it != subscribers_.end()) RemoveLocked(it);
  }
}

void XRZAdapter_i::SettleCalls(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> held(lock_);
  struct UnderWay {
    std::string name;
    CORBA::Request_ptr request;
    uint64_t seq;
    Answer answer;
  };
  std::vector<UnderWay> under_way;
  for (const auto& [name, calls] : calls_) {
    if (!CORBA::is_nil(calls.unanswered)) under_way.push_back({name, calls.unanswered, calls.unanswered_seq, {}});
  }
  held.unlock();
  for (UnderWay& call : under_way) {
    std::string how;
    call.answer = WaitForAnswer(call.request, until, &how);
  }
  held.lock();
  for (const UnderWay& call : under_way) {
    const auto calls = calls_.find(call.name);
    if (call.answer == Answer::kRunning || calls == calls_.end() || calls->second.unanswered != call.request) continue;
    if (call.answer == Answer::kTaken) journal_->Finish(call.name, call.seq);
    AbandonRequest(calls->second.unanswered);
    calls->second.unanswered = CORBA::Request::_nil();
  }
}

std::chrono::steady_clock::time_point XRZAdapter_i::ExitBegan() {
  std::lock_guard<std::mutex> hold(lock_);
  return exit_began_;
}

void XRZAdapter_i::EndCalls() {
  std::unique_lock<std::mutex> held(lock_);
  if (exit_began_ == Clock::time_point()) exit_began_ = Clock::now();
  const auto until = exit_began_ + timings_.exit_bound;
  // The delivery threads have been told to stop: each hands the call it
  // waits for over to calls_ at once.
  idle_.wait_until(held, until, [this] {
    return std::all_of(calls_.begin(), calls_.end(), [](const auto& calls) { return calls.second.waited == 0; });
  });
  held.unlock();
  // A callback still running at the stop is given the exit's bound: one
  // answered by then counts as its change delivered, also for the next run.
  SettleCalls(until);
  // A call still under way (to a process that stopped, say) has no bound of
  // the ORB's, and the ORB's end would wait for it: its connection is cut.
  // Its change stays kept as accepted, and is sent again after the restart.
  std::vector<std::string> endpoints;
  for (const xrz::AdapterCB_var& callback : CallbacksWithRequestsHeld()) {
    endpoints.push_back(PublishQueue::Endpoint(callback.in()));
  }
  const size_t cut = net::CutConnectionsTo(endpoints);
  if (cut > 0) {
    WriteLine("Shutdown: " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") +
              " to subscribers with a change still under way cut; those changes are sent again after the restart.");
  }
  WaitForCallsToEnd(Clock::now() + timings_.send_bound);
  ReleaseAnsweredRequests();
}

CORBA::Long XRZAdapter_i::NextId() {
  std::lock_guard<std::mutex> hold(lock_);
  return NextIdLocked();
}


void XRZAdapter_i::RemoveByName(const std::string& name) {
  std::unique_lock<std::mutex> held(lock_);
  RemoveByNameLocked(name, nullptr);
  WriteNotes(held);
}

void XRZAdapter_i::RemoveByNameLocked(const std::string& name, const RecordPtr& successor) {
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&name](const RecordPtr& r) { return r->name == name; });
  if (it == subscribers_.end()) return;
  if (successor) {
    // The client registered again under its name: what its older record
    // had not yet sent goes to the new one, first; when the older one was
    // waiting, the new one starts behind its pending list. A call still
    // under way to the older one keeps its place (calls_): its wait ends
    // now, and nothing goes under the name until the call has ended.
    const RecordPtr& older = *it;
    successor->outbox.insert(successor->outbox.begin(), older->outbox.begin(), older->outbox.end());
    successor->outbox_bytes += older->outbox_bytes;
    older->outbox.clear();
    older->outbox_bytes = 0;
    if (older->Queued()) successor->route = SubscriberRecord::Route::kCatchingUp;
  }
  RemoveLocked(it);
}

void XRZAdapter_i::RemoveLocked(std::list<RecordPtr>::iterator it) {
  // A delivery thread may still hold the record: it sends nothing more and
  // lets it go. Its timer, if any, finds it gone.
  const RecordPtr record = *it;
  record->removed = true;
  ClearOutboxLocked(record);
  ReportDropsLocked(record);
  subscribers_.erase(it);
  // A change or probe under way forgets the process when it ends.
  if (!record->in_flight) ForgetEndpointLocked(record->endpoint);
}

void XRZAdapter_i::ForgetEndpointLocked(const std::string& endpoint) {
  // What is known of a process goes with its last subscriber.
  const auto known = endpoints_.find(endpoint);
  if (known == endpoints_.end() || known->second.probing) return;
  const bool used = std::any_of(subscribers_.begin(), subscribers_.end(),
                                [&endpoint](const RecordPtr& r) { return r->endpoint == endpoint; });
  if (!used) endpoints_.erase(known);
}

bool XRZAdapter_i::Accepts(const SubscriberRecord& record, const std::vector<std::string>& change) const {
  return filter_.Accepts(record.filter, GetChangeType(change, Settings().PublishXML()), ChangeVariables(change));
}

std::vector<XRZAdapter_i::RecordView> XRZAdapter_i::Records() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<RecordView> views;
  for (const RecordPtr& record : subscribers_) views.push_back({record->id, record->name, record->Queued()});
  return views;
}

void XRZAdapter_i::ScheduleLocked(const RecordPtr& record) {
  if (record->scheduled || record->removed) return;
  record->scheduled = true;
  ready_.push_back(record);
  MoreThreadsLocked(ready_.size());
  wake_.notify_one();
}

void XRZAdapter_i::MoreThreadsLocked(size_t waiting) {
  // A subscriber that is slow or does not answer holds its thread: when
  // the work waiting outnumbers the idle threads, another one starts.
  if (waiting <= idle_threads_ || live_threads_ >= kMaxDeliveryThreads) return;
  // Threads that ended after idling are joined here (they hold no lock).
  if (threads_.Start([this] { DeliveryThread(); })) {
    ++live_threads_;
  } else if (live_threads_ == 0 && !threads_.StopRequested()) {
    notes_.push_back("delivery thread failed to start!");
  }
}

void XRZAdapter_i::RefuseOverBoundsLocked(const SubscriberRecord& record, std::unique_lock<std::mutex>& held) {
  uint32_t code = 0;
  std::string refusal = RefusalLocked(record, &code);
  // Registrations whose process has ended (nothing takes a connection at
  // its address) do not shut out a live one for good: the oldest of them
  // where the bound is met makes room (its changes wait under its name, as
  // a released one's do). One whose process is there, however long it has
  // not answered (stopped, or slow), is never given away: the newcomer is
  // refused instead, and told why.
  while (!refusal.empty()) {
    const auto silent = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const RecordPtr& r) {
      const auto known = endpoints_.find(r->endpoint);
      const bool gone = r->route == SubscriberRecord::Route::kStopped && !r->in_flight &&
                        known != endpoints_.end() && known->second.gone && !known->second.probing;
      const bool same = code == kRefusedAllFull || (code == kRefusedHostFull && r->host == record.host) ||
                        (code == kRefusedConnectionFull && r->peer == record.peer);
      return gone && same && r->name != record.name;
    });
    if (silent == subscribers_.end()) break;
    notes_.push_back("Released subscriber " + (*silent)->name + " (id " + std::to_string((*silent)->id) +
                     "): its process has ended (no connection can be made to " + (*silent)->endpoint +
                     ") and its place was needed.");
    RemoveLocked(silent);
    refusal = RefusalLocked(record, &code);
  }
  WriteNotes(held);
  if (refusal.empty()) return;
  held.unlock();
  WriteLine("Registration of subscriber " + record.name + " refused: " + refusal + ".");
  throw CORBA::NO_RESOURCES(code, CORBA::COMPLETED_NO);
}

std::string XRZAdapter_i::RefusalLocked(const SubscriberRecord& record, uint32_t* code) const {
  struct Count {
    size_t registrations = 0;
    size_t text = 0;
  };
  Count peer{1, record.text_size};
  Count host = peer;
  Count all = peer;
  for (const RecordPtr& other : subscribers_) {
    // A registration under a name replaces the older one.
    if (other->name == record.name) continue;
    auto add = [&other](Count& count) {
      ++count.registrations;
      count.text += other->text_size;
    };
    add(all);
    if (other->host == record.host) add(host);
    if (other->peer == record.peer) add(peer);
  }
  auto over = [](const Count& count, size_t registrations, size_t text, const std::string& who) -> std::string {
    if (count.registrations > registrations) {
      return who + " already holds " + std::to_string(count.registrations - 1) + " registrations";
    }
    if (count.text > text) {
      return who + " would hold type entries of " + std::to_string(count.text) + " bytes, more than " +
             std::to_string(text);
    }
    return {};
  };
  std::string refusal = over(peer, kRegistrationsPerPeer, kRegistrationTextPerPeer, "its connection " + record.peer);
  *code = kRefusedConnectionFull;
  if (refusal.empty()) {
    refusal = over(host, kRegistrationsPerHost, kRegistrationTextPerHost, "its host " + record.host);
    *code = kRefusedHostFull;
  }
  if (refusal.empty()) {
    refusal = over(all, kRegistrations, kRegistrationText, "Pastrel");
    *code = kRefusedAllFull;
  }
  return refusal;
}

bool XRZAdapter_i::BeginServingLocked(const RecordPtr& record) {
  // Subscribers whose last delivery was confirmed are counted apart from
  // those not known to answer: silent subscribers, however many
  // connections they use, fill only the places of their own kind.
  const std::string pool = record->answers ? "+" : "-";
  int& peer = serving_peers_[pool + record->peer];
  int& host = serving_hosts_[pool + record->host];
  if (peer >= kServedPerPeer || host >= kServedPerHost) return false;
  ++peer;
  ++host;
  record->served_answering = record->answers;
  return true;
}

void XRZAdapter_i::EndServingLocked(const RecordPtr& record) {
  auto count_out = [](std::map<std::string, int>& serving, const std::string& key) {
    const auto it = serving.find(key);
    if (it != serving.end() && --it->second <= 0) serving.erase(it);
  };
  const std::string pool = record->served_answering ? "+" : "-";
  count_out(serving_peers_, pool + record->peer);
  count_out(serving_hosts_, pool + record->host);
  // A record of the same connection or host that waited for a turn has it
  // now, in the order they came.
  const auto waiting = std::find_if(parked_.begin(), parked_.end(), [&record](const RecordPtr& r) {
    return r->peer == record->peer || r->host == record->host;
  });
  if (waiting != parked_.end()) {
    ready_.push_front(*waiting);
    parked_.erase(waiting);
    wake_.notify_one();
  }
}

XRZAdapter_i::ChangePtr XRZAdapter_i::TakeFrontLocked(const RecordPtr& record) {
  ChangePtr change = record->outbox.front();
  record->outbox.pop_front();
  record->outbox_bytes -= change->bytes;
  LeftOutboxLocked(change);
  return change;
}

void XRZAdapter_i::EnteredOutboxLocked(const ChangePtr& change) {
  // A change held by several outboxes is held once.
  if (change->outboxes++ == 0) outbox_bytes_ += change->bytes;
}

void XRZAdapter_i::LeftOutboxLocked(const ChangePtr& change) {
  if (--change->outboxes == 0) outbox_bytes_ -= change->bytes;
}

void XRZAdapter_i::PutFrontLocked(const RecordPtr& record, const ChangePtr& change) {
  record->outbox.push_front(change);
  record->outbox_bytes += change->bytes;
  EnteredOutboxLocked(change);
}

void XRZAdapter_i::ClearOutboxLocked(const RecordPtr& record) {
  // Dropped with the record; at the exit they stay kept for the next run.
  if (!closing_) {
    for (const ChangePtr& change : record->outbox) journal_->Finish(record->name, change->seq);
  }
  for (const ChangePtr& change : record->outbox) LeftOutboxLocked(change);
  record->outbox_bytes = 0;
  record->outbox.clear();
}

void XRZAdapter_i::SetRetryLocked(const RecordPtr& record, std::chrono::milliseconds after) {
  if (record->removed) return;
  const Clock::time_point at = Clock::now() + after;
  // One timer a record: an earlier one replaces a later one, whose entry is
  // then ignored when it comes due.
  if (record->retry_set && record->retry_at <= at) return;
  record->retry_set = true;
  record->retry_at = at;
  timers_.emplace(at, record);
  // A sleeping thread may be waiting for a later timer; with every thread
  // busy, another one starts.
  MoreThreadsLocked(1);
  wake_.notify_all();
}

void XRZAdapter_i::WriteNotes(std::unique_lock<std::mutex>& held) {
  if (notes_.empty()) return;
  std::vector<std::string> notes;
  notes.swap(notes_);
  held.unlock();
  for (const std::string& note : notes) WriteLine(note);
  held.lock();
}

void XRZAdapter_i::DeliveryThread() {
  std::unique_lock<std::mutex> held(lock_);
  while (!threads_.StopRequested()) {
    // Timers that are due put their subscribers in the ready list.
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const Clock::time_point at = timers_.begin()->first;
      const RecordPtr record = timers_.begin()->second.lock();
      timers_.erase(timers_.begin());
      if (!record || record->removed || !record->retry_set || record->retry_at != at) continue;
      record->retry_set = false;
      record->retry_due = true;
      ScheduleLocked(record);
    }
    if (ready_.empty()) {
      ++idle_threads_;
      // A thread with nothing to do for a while ends: a burst leaves no
      // crowd of threads behind. The last one stays for the timers.
      const Clock::time_point until = std::min(now + timings_.thread_idle,
                                               timers_.empty() ? Clock::time_point::max() : timers_.begin()->first);
      const bool woken = wake_.wait_until(held, until) == std::cv_status::no_timeout;
      --idle_threads_;
      if (!woken && ready_.empty() && Clock::now() >= now + timings_.thread_idle && live_threads_ > 1) break;
      continue;
    }
    const RecordPtr record = ready_.front();
    ready_.pop_front();
    if (!BeginServingLocked(record)) {
      // Its connection or host has as many served as it may: it waits for
      // one of them to end.
      parked_.push_back(record);
      continue;
    }
    ++busy_;
    Serve(record, held);
    WriteNotes(held);
    --busy_;
    EndServingLocked(record);
    const bool more = !record->removed && !closing_ &&
                      (record->retry_due ||
                       (!record->outbox.empty() && record->route != SubscriberRecord::Route::kCatchingUp &&
                        Clock::now() >= record->paused_until));
    if (more) {
      ready_.push_back(record);  // still scheduled: its turn comes again
      wake_.notify_one();
    } else {
      record->scheduled = false;
    }
    if (ready_.empty() && busy_ == 0) idle_.notify_all();
  }
  --live_threads_;
  idle_.notify_all();
}

void XRZAdapter_i::Serve(const RecordPtr& record, std::unique_lock<std::mutex>& held) {
  for (int n = 0; n < kBatch; ++n) {
    if (threads_.StopRequested() || record->removed || closing_) return;
    if (record->retry_due) {
      record->retry_due = false;
      Retry(record, held);
      continue;
    }
    // A subscriber that answers again first gets what waits in its pending
    // list; its newer changes wait in the outbox until then, and behind a
    // change its callback did not take until its retry is due.
    if (record->outbox.empty() || record->route == SubscriberRecord::Route::kCatchingUp ||
        Clock::now() < record->paused_until) {
      return;
    }
    const ChangePtr change = TakeFrontLocked(record);
    Deliver(record, change, held);
  }
}

void XRZAdapter_i::EnqueueFor(const RecordPtr& record, const ChangePtr& change, const char* full) {
  const uint64_t seq = change->seq;
  RecordPtr holder = record;
  if (record->removed) {
    // A replaced record's change: it waits under the name, and the record
    // now registered under it sends it in turn.
    const auto current = std::find_if(subscribers_.begin(), subscribers_.end(),
                                      [&record](const RecordPtr& r) { return r->name == record->name; });
    if (current != subscribers_.end()) {
      holder = *current;
      if (!holder->Queued()) {
        holder->route = SubscriberRecord::Route::kCatchingUp;
        SetRetryLocked(holder, timings_.after_change);
      }
    }
  }
  if (!change->waiting) change->waiting = std::make_shared<const RenderedChange>(LinesOf(change->data));
  std::string over = OverBoundsLocked(*holder, PublishQueue::ChangeBytes(*change->waiting));
  if (over.empty() && !queue_.Enqueue(record->name, change->waiting, seq)) over = full;
  if (!over.empty()) {
    CountDropLocked(holder, over);
    journal_->Finish(record->name, seq);
  }
}

void XRZAdapter_i::CountDropLocked(const RecordPtr& record, const std::string& reason) {
  if ((record->dropped == 0 && !record->dropping) || record->drop_reason != reason) {
    ReportDropsLocked(record);
    notes_.push_back("Subscriber " + record->name + ": changes are dropped as " + reason + ".");
    record->drop_reason = reason;
    record->drops_reported = Clock::now();
  }
  ++record->dropped;
  // The count is told while the drops go on, at most once per longest
  // retry interval, not only when the subscriber answers again or goes.
  if (Clock::now() - record->drops_reported >= timings_.retry_most) {
    ReportDropsLocked(record);
    record->dropping = true;
  }
}

void XRZAdapter_i::DropGivenUpLocked(const RecordPtr& record, const XRZData& data, const std::string& reason) {
  // Told at once in a line of its own that counts and names it, after the
  // drops told before it: the operator can send that change again.
  ReportDropsLocked(record);
  notes_.push_back("Dropped 1 change for subscriber " + record->name + ": " + Named(data) + ", which " + reason +
                   ".");
  record->drops_reported = Clock::now();
}

void XRZAdapter_i::ReportDropsLocked(const RecordPtr& record) {
  ReportRaisedLocked(record);
  record->dropping = false;
  if (record->dropped == 0) return;
  notes_.push_back("Dropped " + std::to_string(record->dropped) + (record->dropped == 1 ? " change" : " changes") +
                   " for subscriber " + record->name + ": " + record->drop_reason + ".");
  record->dropped = 0;
  record->drops_reported = Clock::now();
}


void XRZAdapter_i::StoppedLocked(const RecordPtr& record, const std::string& why) {
  notes_.push_back("Delivery to subscriber " + record->name + " (id " + std::to_string(record->id) + ") failed" +
                   (why.empty() ? "" : ": " + why) + "; its changes wait.");
  record->route = SubscriberRecord::Route::kStopped;
  record->backoff = std::min(std::max(record->backoff * 2, timings_.retry_first), timings_.retry_most);
  SetRetryLocked(record, record->backoff);
}

void XRZAdapter_i::KeepFirstLocked(const RecordPtr& record, const ChangePtr& change, const std::string& failure) {
  const auto now = Clock::now();
  if (record->front_failures++ == 0) {
    record->failing_since = now;
    notes_.push_back("Delivery to subscriber " + record->name + " (id " + std::to_string(record->id) + ") failed: " +
                     failure + "; the change stays first in its outbox and is tried again.");
  }
  // Every retry has an end: a change that fails again and again would hold
  // every later one for good.
  if (record->front_failures >= kTriesOfOneChange && now - record->failing_since >= timings_.retry_most) {
    DropGivenUpLocked(record, change->data,
                      "failed " + std::to_string(record->front_failures) + " times over " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::seconds>(now - record->failing_since).count()) +
                          " s while its process answered, the last with " + failure);
    journal_->Finish(record->name, change->seq);
    record->front_failures = 0;
    record->backoff = std::chrono::milliseconds(0);
    return;
  }
  PutFrontLocked(record, change);
  record->backoff = std::min(std::max(record->backoff * 2, timings_.retry_first), timings_.retry_most);
  record->paused_until = now + record->backoff;
  SetRetryLocked(record, record->backoff);
}

void XRZAdapter_i::RaisedLocked(const RecordPtr& record, const XRZData& data, const std::string& failure) {
  ++record->raised;
  ++record->raised_untold;
  record->raised_last = Named(data) + ": " + failure;
  // Told at once the first time, then at most once per longest retry
  // interval with the count since: a callback that raises at every change
  // does not flood the log.
  if (record->raised_told == Clock::time_point() || Clock::now() - record->raised_told >= timings_.retry_most) {
    ReportRaisedLocked(record);
  }
}

void XRZAdapter_i::ReportRaisedLocked(const RecordPtr& record) {
  if (record->raised_untold == 0) return;
  const uint64_t count = record->raised_untold;
  notes_.push_back("Subscriber " + record->name + " (id " + std::to_string(record->id) + ") raised for " +
                   (count == 1 ? std::string("") : std::to_string(count) + " changes, the last ") +
                   record->raised_last + "; " + (count == 1 ? "it counts" : "they count") +
                   " as delivered with an error (" + std::to_string(record->raised) +
                   (record->raised == 1 ? " change" : " changes") + " so far).");
  record->raised_untold = 0;
  record->raised_told = Clock::now();
}

XRZAdapter_i::Outcome XRZAdapter_i::Attempt(const RecordPtr& record, const XRZData& data, uint64_t seq,
                                            std::string* failure,
                                            std::unique_lock<std::mutex>& held) {
  record->in_flight = true;
  ++calls_[record->name].waited;
  held.unlock();
  Outcome outcome = Outcome::kTaken;
  bool slow = false;
  bool answers_probe = false;
  // No connection could be made to its address, by the call or the probe.
  bool gone = false;
  CORBA::Request_ptr unanswered = CORBA::Request::_nil();
  try {
    // A call is waited for however long its callback runs, while its
    // process answers, and never given up while it may still run. So a
    // subscriber not known to answer gets its change only once its process
    // has answered a probe: a silent one costs the probe's bound, and no
    // call is left waiting at it.
    if (!record->answers && !PublishQueue::Answers(record->callback, timings_.send_bound, failure, &gone)) {
      outcome = Outcome::kNoAnswer;
    } else {
      // A registration replaced or released stops waiting: its delivery
      // thread is not held by a callback that no longer serves a
      // registration, and the call, which may still run, is kept under the
      // name.
      PublishQueue::Send(record->callback, data, timings_, &slow,
                         [this, &record] { return threads_.StopRequested() || record->removed; }, &unanswered);
    }
  } catch (const CORBA::TIMEOUT& ex) {
    // No answer to the call, and none to a probe of its process either.
    outcome = Outcome::kNoAnswer;
    *failure = server::CorbaServer::DescribeException(ex) + (slow ? " (its process stopped answering)" : "");
  } catch (const CORBA::SystemException& ex) {
    *failure = server::CorbaServer::DescribeException(ex);
    if (NoAnswer(ex)) {
      // Its process may answer though its callback did not take the change
      // (its own store restarting, say): only a process that does not
      // answer is taken as stopped.
      // A connection that could not be made says so already.
      const bool unreachable = PublishQueue::ConnectFailed(ex);
      std::string probe_error;
      answers_probe =
          !unreachable && PublishQueue::Answers(record->callback, timings_.send_bound, &probe_error, &gone);
      gone = gone || unreachable;
      outcome = answers_probe ? Outcome::kNotRun : Outcome::kNoAnswer;
      if (answers_probe) *failure += " (its process answers)";
    } else if (ex.completed() == CORBA::COMPLETED_NO) {
      // Its callback did not run (an ORB that refused the message, say):
      // a failed delivery, not the subscriber's verdict on the change.
      outcome = Outcome::kNotRun;
    } else {
      outcome = Outcome::kRaised;
    }
  } catch (...) {
    outcome = Outcome::kNoAnswer;
    *failure = "unknown error";
  }
  held.lock();
  record->in_flight = false;
  CallsUnderWay& calls = calls_[record->name];
  --calls.waited;
  const bool left = !CORBA::is_nil(unanswered) && record->removed;
  if (!CORBA::is_nil(unanswered)) {
    AbandonRequest(calls.unanswered);
    calls.unanswered = unanswered;
    calls.unanswered_seq = seq;
  } else if (calls.waited == 0 && CORBA::is_nil(calls.unanswered)) {
    calls_.erase(record->name);
  }
  idle_.notify_all();
  if (left) {
    // Its wait ended as the registration went, not for want of an answer:
    // nothing is said of its process.
    notes_.push_back("Subscriber " + record->name + " (id " + std::to_string(record->id) +
                     ") was replaced or released while its callback ran a change; nothing more is sent under " +
                     "its name until that call has ended (answered, the change counts as delivered; ended " +
                     "without an answer, as when its process ends, it is sent again).");
    ForgetEndpointLocked(record->endpoint);
    return Outcome::kNoAnswer;
  }
  EndpointState& endpoint = endpoints_[record->endpoint];
  record->answers = outcome != Outcome::kNoAnswer || answers_probe;
  if (outcome == Outcome::kNoAnswer && !answers_probe) {
    endpoint.silent = true;
    endpoint.gone = gone;
    endpoint.probed = Clock::now();
  } else {
    endpoint.silent = endpoint.gone = false;
  }
  if (slow && outcome != Outcome::kNoAnswer) {
    notes_.push_back("Subscriber " + record->name + " (id " + std::to_string(record->id) +
                     ") took longer than " + std::to_string(timings_.answer_bound.count()) +
                     " ms to confirm a change; its process answered meanwhile, and its next change went only then.");
  }
  if (record->removed) ForgetEndpointLocked(record->endpoint);
  return outcome;
}

void XRZAdapter_i::Deliver(const RecordPtr& record, const ChangePtr& shared, std::unique_lock<std::mutex>& held) {
  const PublishedChange& change = *shared;
  held.unlock();
  bool accepted = false;
  try {
    accepted = RulesAccept(*record, change);
  } catch (const CORBA::SystemException& ex) {
    WriteLine("While publishing: " + server::CorbaServer::DescribeException(ex));
  } catch (...) {
    WriteLine("Unknown error while publishing!");
  }
  held.lock();
  if (!accepted) {
    journal_->Finish(record->name, change.seq);
    return;
  }
  if (record->removed) {
    // Released or replaced while its rules ran: the change waits under the
    // name, as the rest of its outbox does.
    EnqueueFor(record, shared);
    return;
  }
  if (closing_) {
    // The exit's disconnect goes out after the last change sent.
    PutFrontLocked(record, shared);
    return;
  }
  if (CORBA::is_nil(record->callback)) {
    record->route = SubscriberRecord::Route::kStopped;
    EnqueueFor(record, shared);
    return;
  }
  if (record->route != SubscriberRecord::Route::kDirect) {
    // It stopped answering: behind the changes already waiting, in order.
    EnqueueFor(record, shared);
    return;
  }
  if (endpoints_[record->endpoint].silent) {
    // Its process gave no answer to another of its subscribers: this one
    // waits for the probe instead of costing a bound of its own.
    EnqueueFor(record, shared);
    StoppedLocked(record, "its process " + record->endpoint + " does not answer");
    return;
  }
  std::string failure;
  const Outcome outcome = Attempt(record, change.data, change.seq, &failure, held);
  if (outcome == Outcome::kTaken || outcome == Outcome::kRaised) {
    record->front_failures = 0;
    record->backoff = std::chrono::milliseconds(0);
  }
  switch (outcome) {
    case Outcome::kTaken:
      journal_->Finish(record->name, change.seq);
      break;
    case Outcome::kRaised:
      journal_->Finish(record->name, change.seq);
      RaisedLocked(record, change.data, failure);
      break;
    case Outcome::kNotRun:
      if (!record->removed) {
        KeepFirstLocked(record, shared, failure);
        break;
      }
      EnqueueFor(record, shared);
      break;
    case Outcome::kNoAnswer:
      // Not confirmed: it waits in the pending list, and is sent again once
      // the subscriber answers (it may so arrive twice, never not at all).
      EnqueueFor(record, shared);
      if (!record->removed) StoppedLocked(record, failure);
      break;
  }
}

bool XRZAdapter_i::ProbeEndpoint(const RecordPtr& record, std::unique_lock<std::mutex>& held) {
  EndpointState& endpoint = endpoints_[record->endpoint];
  const auto now = Clock::now();
  // One probe per process at a time, and a recent answer counts for all of
  // its subscribers.
  if (endpoint.probing) return false;
  if (!endpoint.silent && now - endpoint.probed < timings_.retry_first) return true;
  endpoint.probing = true;
  held.unlock();
  std::string error;
  bool gone = false;
  const bool answers = PublishQueue::Answers(record->callback, timings_.send_bound, &error, &gone);
  held.lock();
  EndpointState& probed = endpoints_[record->endpoint];
  probed.probing = false;
  probed.probed = Clock::now();
  probed.silent = !answers;
  probed.gone = !answers && gone;
  if (answers) {
    // Its other subscribers that wait need no probe of their own: their
    // timers are brought forward, not doubled.
    for (const RecordPtr& other : subscribers_) {
      if (other != record && other->endpoint == record->endpoint &&
          other->route == SubscriberRecord::Route::kStopped && other->retry_set) {
        SetRetryLocked(other, std::chrono::milliseconds(0));
      }
    }
  }
  if (record->removed) ForgetEndpointLocked(record->endpoint);
  return answers;
}

void XRZAdapter_i::Retry(const RecordPtr& record, std::unique_lock<std::mutex>& held) {
  if (record->removed || !record->Queued() || CORBA::is_nil(record->callback) || closing_) return;
  auto back_off = [&] {
    record->route = SubscriberRecord::Route::kStopped;
    record->backoff = std::min(std::max(record->backoff * 2, timings_.retry_first), timings_.retry_most);
    // While it stays silent its drops are told at most once per longest
    // retry interval: hundreds of silent registrations do not flood the log.
    if (Clock::now() - record->drops_reported >= timings_.retry_most) ReportDropsLocked(record);
    SetRetryLocked(record, record->backoff);
  };
  if (record->route == SubscriberRecord::Route::kStopped) {
    if (!ProbeEndpoint(record, held)) {
      back_off();
      return;
    }
    if (record->removed || closing_) return;
    // From now on its new changes wait in the outbox, behind the pending
    // list, which goes out first.
    record->route = SubscriberRecord::Route::kCatchingUp;
    ReportDropsLocked(record);
  }
  // One call in flight per subscriber, across its registrations: a call
  // under way under the name (of this record or one it replaced) is older
  // than anything waiting, and its change, if it failed, waits first.
  const auto calls = calls_.find(record->name);
  if (calls != calls_.end() && calls->second.waited > 0) {
    SetRetryLocked(record, timings_.after_change);
    return;
  }
  RenderedChange change;
  uint64_t seq = 0;
  if (calls != calls_.end()) {
    // A call given up on may still run: nothing is sent again until it has
    // ended, however long; newer changes wait in the outbox meanwhile. Asking
    // after it costs no call.
    std::string how;
    const Answer answer = PollAnswer(calls->second.unanswered, &how);
    if (answer == Answer::kRunning) {
      SetRetryLocked(record, timings_.after_change);
      return;
    }
    const uint64_t answered_seq = calls->second.unanswered_seq;
    AbandonRequest(calls->second.unanswered);
    calls_.erase(calls);
    if (answer == Answer::kTaken) {
      // That call was answered: its change was delivered, and is not sent
      // again.
      if (queue_.ClaimFront(record->name, &change, &seq) == PublishQueue::Claim::kClaimed) {
        const bool same = seq == answered_seq;
        queue_.ReleaseFront(record->name, same);
        if (same) {
          record->front_failures = 0;
          journal_->Finish(record->name, seq);
          record->retry_due = !record->removed && !closing_;
          return;
        }
      }
    }
  }
  switch (queue_.ClaimFront(record->name, &change, &seq)) {
    case PublishQueue::Claim::kNone:
      // Everything that waited has been sent: served directly again.
      record->route = SubscriberRecord::Route::kDirect;
      record->backoff = std::chrono::milliseconds(0);
      return;
    case PublishQueue::Claim::kBusy:
      SetRetryLocked(record, timings_.after_change);
      return;
    case PublishQueue::Claim::kClaimed:
      break;
  }
  const XRZData data = PublishQueue::ToData(change);
  std::string failure;
  const Outcome outcome = Attempt(record, data, seq, &failure, held);
  const bool failed = outcome == Outcome::kNoAnswer || outcome == Outcome::kNotRun;
  if (failed && record->removed) {
    // Released or replaced meanwhile: the change stays first under the
    // name, for the record registered under it now or later.
    queue_.ReleaseFront(record->name, false);
    return;
  }
  // A change that fails again and again while the subscriber's process
  // answers would hold every later one for good: after a few tries it is
  // dropped, and counted.
  const bool give_up = failed && ++record->front_failures >= kTriesOfOneChange;
  queue_.ReleaseFront(record->name, !failed || give_up);
  if (!failed || give_up) {
    record->front_failures = 0;
    journal_->Finish(record->name, seq);
  }
  if (outcome == Outcome::kRaised) RaisedLocked(record, data, failure);
  if (give_up) {
    DropGivenUpLocked(record, data,
                      "failed " + std::to_string(kTriesOfOneChange) + " times while its process answered, the last with " +
                          failure);
  }
  if (!failed || give_up) {
    // Confirmed, or given up: the next waiting change goes at once.
    record->retry_due = !record->removed && !closing_;
    return;
  }
  notes_.push_back("Redelivery to " + record->name + " stopped" + (failure.empty() ? std::string(".") : ": " + failure));
  back_off();
}

}  // namespace nim::pastrel
