// A test driver over a file of objects (see file_store.h). Configuration,
// section "_FileStore_": Path (the file), PollInterval (milliseconds between
// looks at the file, default 100), AgentLog (a file that receives one line
// per agent command, optional), CommandLog (one line "OP type key result"
// per command applied, the key "-" when the command named no object, a
// failure's reason after a tab; optional) and SentPath (the objects whose
// changes have a verdict, default Path + ".sent").
//
// It reports an object that appears in the file as an ADD, a changed line as
// a MODIFY and a removed one as a DELETED (see store_changes.h), each with a
// zero-padded UTC "_timestamp"; a malformed line is reported once, as an
// error naming the file and line, and skipped. A change counts as sent only
// once the agent has its verdict (COMMIT or REJECT): until then a restarted
// driver offers it again, and a report the DSM does not take is offered
// again at the next look. It applies QUERY, TEST, ADD, MODIFY and DELETED to
// the file; what it writes itself is not reported. A DELETED, QUERY or TEST
// that names no cn but an "ext" applies to the one object of its type with
// that ext (none: not found; several: refused).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "file_store.h"
#include "protocol/ds_protocol.h"
#include "protocol/formatter.h"
#include "protocol/messenger.h"
#include "store_changes.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSIterator;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;

namespace nim::sim {
namespace {

constexpr char kSection[] = "_FileStore_";
// The context key the host carries from a change to its verdict.
constexpr char kOfferKey[] = "clientNumber";

bool IsVerdict(const std::string& command) {
  return command == "COMMIT" || command == "COMMIT_MODIFIED" || command == "REJECT";
}

ObjectLines LinesOf(const CNode* node) {
  ObjectLines lines;
  if (node != nullptr) GWProtocolFormatter::GetFormatter()->ProtocolToGW(node, lines, nullptr, "", "", "", 0);
  return lines;
}

CNode* TreeOf(const ObjectLines& lines) {
  if (lines.empty()) return nullptr;
  std::vector<CNodeList*> trees;
  if (GWProtocolFormatter::GetFormatter()->GWToProtocol(lines, trees, nullptr) != 0 || trees.empty()) return nullptr;
  for (size_t i = 1; i < trees.size(); ++i) delete trees[i];
  return trees[0];
}

std::string UtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// A snapshot of the file's objects for one synchronisation.
class FileIterator : public DSIterator {
 public:
  explicit FileIterator(std::vector<std::string> objects) : objects_(std::move(objects)) {}
  int ReadObject(CNode*& object) override {
    if (position_ >= objects_.size()) return 0;
    object = TreeOf(SplitObject(objects_[position_]));
    return 1;
  }
  int Skip() override {
    if (position_ < objects_.size()) ++position_;
    return position_ < objects_.size() ? 1 : 0;
  }
  int Reset() override {
    position_ = 0;
    return objects_.empty() ? 0 : 1;
  }

 protected:
  void OnRelease() override { delete this; }

 private:
  std::vector<std::string> objects_;
  size_t position_ = 0;
};

// mutex_ guards acknowledged_, offered_, reported_, loaded_ and every access
// to the store and its sent file; the watcher thread is
// started by the first AttachAgent/Listen and joined by the destructor.
// Notifications are made without either lock held.
class FileDriver : public DSProtocol {
 public:
  FileDriver(const char* dsmId, CWinConfigEx* config) : DSProtocol(dsmId, config) {
    path_ = GetConfig().GetString(kSection, "Path", "");
    agent_log_ = GetConfig().GetString(kSection, "AgentLog", "");
    command_log_ = GetConfig().GetString(kSection, "CommandLog", "");
    sent_path_ = GetConfig().GetString(kSection, "SentPath", (path_ + ".sent").c_str());
    const int interval = GetConfig().GetInt(kSection, "PollInterval", 100);
    interval_ = std::chrono::milliseconds(interval > 0 ? interval : 100);
  }
  ~FileDriver() override {
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  void Connect() override {
    std::vector<std::string> file;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ReadObjectFile(path_, &file)) {
        Status().ConnectionStatus(DSProtocolStatus::CONN_CLOSED);
        throw DSProtocolException(DSE_CONNECTION, ("cannot read " + path_).c_str());
      }
      if (!loaded_) LoadAcknowledged(file);
      loaded_ = true;
    }
    Status().ConnectionStatus(DSProtocolStatus::CONN_OPEN);
    Notify(MT_DEVICE_OPENED, nullptr, nullptr);
  }
  void Disconnect() override {
    Status().ConnectionStatus(DSProtocolStatus::CONN_CLOSED);
    Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
  }

  DSProtocolResult ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) override {
    const std::string op = opType != nullptr ? opType : "";
    const ObjectLines object = WithoutOpType(LinesOf(node));
    std::string key = KeyOf(object);
    const DSProtocolResult code = Apply(op, object, &key, result, context);
    if (!command_log_.empty()) {
      // A failure's reason follows a tab; an object the command could not
      // name is logged as "-".
      const std::string reason = context != nullptr && code == DS_FAILURE ? context->Get("_message") : std::string();
      AppendLine(command_log_, op + " " + TypeOf(object) + " " + (key.empty() ? "-" : key) + " " +
                                   std::to_string(code) + (reason.empty() ? "" : "\t" + reason));
    }
    return code;
  }

 private:
  // Applies the command; *key is the cn of the object it applies to (a
  // removal or look-up that names only the "ext" finds it by that).
  DSProtocolResult Apply(const std::string& op, const ObjectLines& object, std::string* key, CNode*& result,
                         CContext* context) {
    const std::string type = TypeOf(object);
    const bool lookup = nim::text::IEquals(op, "DELETED") || nim::text::IEquals(op, "QUERY") ||
                        nim::text::IEquals(op, "TEST");
    const bool by_ext = key->empty() && lookup && !ValueOf(object, "ext").empty();
    if (type.empty() || (key->empty() && !by_ext)) {
      if (context != nullptr) context->Set("_message", "the object names no type or no cn");
      return DS_FAILURE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> file;
    if (!ReadObjectFile(path_, &file)) throw DSProtocolException(DSE_CONNECTION, ("cannot read " + path_).c_str());
    std::optional<size_t> found;
    if (by_ext) {
      // The one object of the type with this number; several are refused
      // rather than one picked.
      const std::string ext = ValueOf(object, "ext");
      const std::vector<size_t> matches = FindObjectsLike(file, type, {type + ".ext=" + ext});
      if (matches.size() > 1) {
        if (context != nullptr) {
          context->Set("_message", std::to_string(matches.size()) + " objects of type " + type + " have ext " + ext);
        }
        return DS_FAILURE;
      }
      if (matches.empty()) return DS_NOT_FOUND;
      found = matches.front();
      *key = KeyOf(SplitObject(file[*found]));
    } else {
      found = FindObject(file, type, *key);
    }
    if (nim::text::IEquals(op, "QUERY") || nim::text::IEquals(op, "TEST")) {
      if (!found) return DS_NOT_FOUND;
      if (nim::text::IEquals(op, "QUERY")) result = TreeOf(SplitObject(file[*found]));
      return DS_SUCCESS;
    }
    std::string written;  // the object's line after the command; empty once deleted
    ObjectId id{type, *key};
    if (nim::text::IEquals(op, "ADD")) {
      if (found) return DS_ALREADY_EXISTS;
      written = JoinObject(object);
      file.push_back(written);
    } else if (nim::text::IEquals(op, "MODIFY")) {
      if (!found) return DS_NOT_FOUND;
      id.first = TypeOf(SplitObject(file[*found]));
      written = JoinObject(MergeObject(SplitObject(file[*found]), object));
      file[*found] = written;
    } else if (nim::text::IEquals(op, "DELETED")) {
      if (!found) return DS_NOT_FOUND;
      id.first = TypeOf(SplitObject(file[*found]));
      file.erase(file.begin() + static_cast<std::ptrdiff_t>(*found));
    } else {
      return DS_IGNORED;
    }
    if (!WriteObjectFile(path_, file)) {
      if (context != nullptr) context->Set("_message", "cannot write " + path_);
      return DS_FAILURE;
    }
    // Its own writes are not changes to report.
    if (written.empty()) {
      acknowledged_.erase(id);
    } else {
      acknowledged_[id] = written;
    }
    SaveAcknowledged();
    return DS_SUCCESS;
  }

 public:
  DSIterator* GetIterator(CContext*) override {
    std::vector<std::string> file;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ReadObjectFile(path_, &file)) return nullptr;
    return new FileIterator(std::move(file));
  }

  void AttachAgent(CContext*, int listen) override {
    Status().AgentStatus(DSProtocolStatus::CONN_OPEN, listen);
    Notify(MT_AGENT_OPENED, nullptr, nullptr);
    if (listen != 0) StartWatching();
  }
  void DetachAgent() override {
    StopWatching();
    Status().AgentStatus(DSProtocolStatus::CONN_CLOSED, 0);
    Notify(MT_AGENT_CLOSED, nullptr, nullptr);
  }
  void Listen(int on) override {
    Status().AgentListening(on);
    if (on != 0) {
      StartWatching();
    } else {
      StopWatching();
    }
  }
  DSProtocolResult ExecAgentCommand(const char* command, CContext* context) override {
    StoreChange offer;
    if (command != nullptr && context != nullptr && IsVerdict(command) &&
        ParseOfferName(context->Get(kOfferKey), &offer)) {
      NoteVerdict(offer);
    }
    if (agent_log_.empty()) return DS_SUCCESS;
    const std::string text = context != nullptr ? context->PrintString("; ") : std::string();
    return AppendLine(agent_log_, std::string(command != nullptr ? command : "") + ": " + text) ? DS_SUCCESS
                                                                                                 : DS_FAILURE;
  }

 private:
  // The watcher lives as long as the driver: stopping only pauses it, since
  // the DSM may stop delivery while the watcher waits for the DSM inside a
  // report, and a join there would never return.
  void StartWatching() {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watching_ = true;
    if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
  }
  void StopWatching() {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watching_ = false;
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(watch_mutex_);
    while (!ending_) {
      if (watching_) {
        lock.unlock();
        ReportNewObjects();
        lock.lock();
      }
      wake_.wait_for(lock, interval_, [this] { return ending_; });
    }
  }

  // The objects whose changes had a verdict: from the sent file, or on the
  // very first start what the store holds (which is not news).
  void LoadAcknowledged(const std::vector<std::string>& file) {
    struct stat info {};
    std::vector<std::string> sent;
    if (::stat(sent_path_.c_str(), &info) == 0 && ReadFileLines(sent_path_, &sent)) {
      acknowledged_ = ReadSnapshot(sent).objects;
      return;
    }
    acknowledged_ = ReadSnapshot(file).objects;
    SaveAcknowledged();
  }

  void SaveAcknowledged() {
    std::vector<std::string> lines;
    lines.reserve(acknowledged_.size());
    for (const auto& entry : acknowledged_) lines.push_back(entry.second);
    if (!WriteObjectFile(sent_path_, lines)) {
      nim::protocol::ConvertMessage(nim::protocol::msg::MSG_WARNING,
                                    "cannot write %s: after a restart, changes may be offered again",
                                    sent_path_.c_str());
    }
  }

  void NoteVerdict(const StoreChange& offer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offer.op == "DELETED") {
      acknowledged_.erase(offer.id);
    } else {
      acknowledged_[offer.id] = offer.line;
    }
    const auto offered = offered_.find(offer.id);
    if (offered != offered_.end() && offered->second == offer.line) offered_.erase(offered);
    SaveAcknowledged();
  }

  void ReportNewObjects() {
    std::vector<StoreChange> changes;
    std::vector<MalformedLine> fresh_faults;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!loaded_) return;
      std::vector<std::string> file;
      if (!ReadFileLines(path_, &file)) return;
      const StoreSnapshot snapshot = ReadSnapshot(file);
      std::set<std::string> faulty;
      for (const MalformedLine& fault : snapshot.malformed) {
        faulty.insert(fault.text);
        if (reported_.count(fault.text) == 0) fresh_faults.push_back(fault);
      }
      reported_ = std::move(faulty);
      changes = ChangesToOffer(snapshot.objects, acknowledged_, offered_);
    }
    for (const MalformedLine& fault : fresh_faults) {
      nim::protocol::ConvertMessage(nim::protocol::msg::MSG_ERROR, "%s line %zu is skipped: %s", path_.c_str(),
                                    fault.number, fault.why.c_str());
    }
    for (const StoreChange& change : changes) {
      CContext context;
      context.Set("_timestamp", UtcTimestamp());
      context.Set(kOfferKey, OfferName(change));
      // Marked before the offer: its verdict may come before NotifyLines returns.
      std::string before;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto offered = offered_.find(change.id);
        if (offered != offered_.end()) before = offered->second;
        offered_[change.id] = change.line;
      }
      if (NotifyLines(MT_CHANGE, change.lines, &context) >= 0) continue;
      // Not taken: this and the later ones are offered again next time, in order.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto offered = offered_.find(change.id);
      if (offered != offered_.end() && offered->second == change.line) {
        if (before.empty()) {
          offered_.erase(offered);
        } else {
          offered->second = before;
        }
      }
      break;
    }
  }

  bool AppendLine(const std::string& path, const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::FILE* out = std::fopen(path.c_str(), "a");
    if (out == nullptr) return false;
    const bool written = std::fprintf(out, "%s\n", line.c_str()) >= 0;
    return std::fclose(out) == 0 && written;
  }

  std::string path_;
  std::string agent_log_;
  std::string command_log_;
  std::string sent_path_;
  std::mutex log_mutex_;
  std::chrono::milliseconds interval_{100};
  std::mutex mutex_;
  ObjectMap acknowledged_;           // objects whose last change has its verdict
  ObjectMap offered_;                // changes offered and waiting for one
  std::set<std::string> reported_;   // malformed lines already reported
  bool loaded_ = false;
  std::mutex watch_mutex_;  // guards watching_, ending_ and watcher_
  std::condition_variable wake_;
  bool watching_ = false;
  bool ending_ = false;
  std::thread watcher_;
};

}  // namespace
}  // namespace nim::sim

extern "C" DSProtocol* GetDSProtocol(const char* dsmId, CWinConfigEx* config) {
  // Refused before the driver takes the store over, which then stays the
  // caller's.
  if (config == nullptr || config->GetString("_FileStore_", "Path", "").empty()) return nullptr;
  try {
    return new nim::sim::FileDriver(dsmId, config);
  } catch (...) {
    return nullptr;
  }
}
