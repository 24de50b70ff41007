#include "trigger_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "trigger/exceptions.h"
#include "trigger/frame.h"
#include "trigger/kwep_request.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"

using nim::trigger::IOException;
using nim::trigger::KWEP_LOGIN;
using nim::trigger::MessageBuffer;
using nim::trigger::MessageReader;
using nim::trigger::receiveFrame;
using nim::trigger::Socket;

namespace sim {
namespace {

// Requests carry whole trigger records; a stand-in takes larger frames than
// a client would accept as a reply.
constexpr size_t kMaxRequestBody = 16u << 20;

// The items of a body: each runs to its 0x00; bytes after the last 0x00
// form one more item.
std::vector<std::string> splitItems(const std::vector<char>& body) {
  std::vector<std::string> items;
  std::string item;
  for (char c : body) {
    if (c == '\0') {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

int codeOf(const std::vector<char>& body) {
  try {
    MessageReader reader(body.data(), body.size());
    return reader.nextNumber();
  } catch (const IOException&) {
    return -1;
  }
}

std::string escapeForRecord(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

struct TriggerAgent::Session {
  int id = 0;
  std::unique_ptr<Socket> socket;
  std::thread thread;
  bool done = false;  // guarded by the agent's mutex_
  // Guarded by the agent's mutex_: whether the session waits for a
  // request, and since when.
  bool waiting = false;
  std::chrono::steady_clock::time_point waiting_since;
};

TriggerAgent::TriggerAgent(AgentOptions options)
    : options_(std::move(options)),
      listener_(options_.port, options_.bind_address.c_str()),
      faults_(options_.faults) {
  if (!options_.record_path.empty()) {
    record_.open(options_.record_path, std::ios::out | std::ios::app);
    if (!record_) throw std::runtime_error("cannot open the record file " + options_.record_path);
  }
  if (!options_.database_path.empty()) store_.attachDatabase(options_.database_path);
  accept_thread_ = std::thread([this] { acceptLoop(); });
  timeout_thread_ = std::thread([this] { closeSilentConnections(); });
}

TriggerAgent::~TriggerAgent() { stop(); }

void TriggerAgent::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_signal_.notify_all();
  listener_.shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (timeout_thread_.joinable()) timeout_thread_.join();
  // No session is added once the accept thread has ended.
  for (auto& session : sessions_) session->socket->shutdown();
  for (auto& session : sessions_) {
    if (session->thread.joinable()) session->thread.join();
  }
  sessions_.clear();
  listener_.close();
}

void TriggerAgent::setFaults(std::vector<FaultRule> faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = std::move(faults);
}

std::vector<ReceivedRequest> TriggerAgent::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<ReceivedRequest>(requests_.begin(), requests_.end());
}

size_t TriggerAgent::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& session) { return !session->done; }));
}

// Shuts a connection down once it has waited a whole read time-out for a
// request (a request trickling in byte by byte counts as waiting); its own
// thread then ends.
void TriggerAgent::closeSilentConnections() {
  const auto period = std::max(std::chrono::milliseconds(10), options_.read_timeout / 4);
  while (waitUnlessStopping(static_cast<int>(period.count()))) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& session : sessions_) {
      if (!session->done && session->waiting && now - session->waiting_since >= options_.read_timeout) {
        session->waiting = false;
        session->socket->shutdown();
      }
    }
  }
}

void TriggerAgent::setWaiting(Session& session, bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  session.waiting = waiting;
  session.waiting_since = std::chrono::steady_clock::now();
}

void TriggerAgent::acceptLoop() {
  for (;;) {
    std::unique_ptr<Socket> socket;
    try {
      socket = listener_.accept();
    } catch (const IOException&) {
      return;  // shut down by stop(), or the listener failed
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Threads of connections that ended are joined here, so a long run
    // does not collect them.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    auto session = std::make_unique<Session>();
    session->id = next_connection_++;
    session->socket = std::move(socket);
    Session& ref = *session;
    sessions_.push_back(std::move(session));
    ref.thread = std::thread([this, &ref] {
      serve(ref);
      std::lock_guard<std::mutex> done_lock(mutex_);
      ref.done = true;
    });
  }
}

void TriggerAgent::record(const ReceivedRequest& request, int& code_count, int& total_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  requests_bytes_ += request.frame.size();
  while (!requests_.empty() &&
         (requests_.size() > options_.history_limit || requests_bytes_ > options_.history_bytes)) {
    requests_bytes_ -= requests_.front().frame.size();
    requests_.pop_front();
  }
  code_count = ++code_counts_[request.code];
  total_count = ++total_count_;
  if (!record_.is_open()) return;
  record_ << request.connection << '\t' << request.code;
  for (size_t i = 0; i < request.items.size(); ++i) {
    // The login's password never reaches the record.
    const bool secret = request.code == KWEP_LOGIN && i == 2;
    record_ << '\t' << (secret ? std::string("***") : escapeForRecord(request.items[i]));
  }
  record_ << '\n' << std::flush;
}

bool TriggerAgent::waitUnlessStopping(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_signal_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return stopping_; });
}

void TriggerAgent::serve(Session& session) {
  Socket& socket = *session.socket;
  converse(session);
  // The peer sees the end at once; the descriptor itself is released only
  // after the thread was joined, since stop() may shut it down meanwhile.
  socket.shutdown();
}

void TriggerAgent::converse(Session& session) {
  const int connection = session.id;
  Socket& socket = *session.socket;
  AgentSession protocol(store_, options_.user, options_.password);
  try {
    for (;;) {
      char header[MessageBuffer::kHeaderSize];
      setWaiting(session, true);
      const std::vector<char> body = receiveFrame(socket, kMaxRequestBody, header);
      setWaiting(session, false);
      ReceivedRequest request;
      request.connection = connection;
      request.code = codeOf(body);
      request.items = splitItems(body);
      request.frame.assign(header, sizeof header);
      request.frame.append(body.data(), body.size());
      int code_count = 0;
      int total_count = 0;
      record(request, code_count, total_count);

      FaultRule fault;
      bool faulty = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const FaultRule* found = findFault(faults_, request.code, code_count, total_count)) {
          fault = *found;
          faulty = true;
        }
      }
      if (!faulty) {
        const std::string reply = protocol.answer(body);
        socket.sendAll(reply.data(), reply.size());
        continue;
      }
      switch (fault.kind) {
        case FaultKind::kDelay: {
          if (!waitUnlessStopping(fault.number)) return;
          const std::string reply = protocol.answer(body);
          socket.sendAll(reply.data(), reply.size());
          break;
        }
        case FaultKind::kStatus: {
          const std::string reply = statusReply(fault.number, fault.bytes);
          socket.sendAll(reply.data(), reply.size());
          break;
        }
        case FaultKind::kRaw:
          socket.sendAll(fault.bytes.data(), fault.bytes.size());
          break;
        case FaultKind::kTruncate: {
          const std::string reply = protocol.answer(body);
          socket.sendAll(reply.data(), std::min(reply.size(), static_cast<size_t>(fault.number)));
          return;
        }
        case FaultKind::kSilence: {
          // Read on without answering until the peer or stop() ends it.
          char scratch[4096];
          while (socket.receive(scratch, sizeof scratch) > 0) {
          }
          return;
        }
        case FaultKind::kDrop:
          return;
      }
    }
  } catch (const IOException&) {
    // The peer closed or broke the connection: this session is over.
  }
}

}  // namespace sim
