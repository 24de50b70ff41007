/*
 * Carries the switch session over SSH: a reader thread hands received text to the callback, and
 * writes go the other way. SshStream keeps the current SshSession in a shared pointer under
 * session_lock_; Send and IsConnected work on a copy, so a parallel close cannot free the session
 * under them. The session drives an SshControlWorker, which makes the client calls and turns
 * failures into events. Teardown stops the reader, then the probe, then disconnects. A loss seen
 * on one of those threads only signals the stop, and a later Open or Close from elsewhere reaps
 * the session.
 */
#include "session/ssh_stream.h"

#include <cstring>

#include "check/invariant.h"
#include "layout/layout.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "session/debug_logger.h"

namespace msg = nim::protocol::msg;
using nim::ssh::SshClient;
using nim::ssh::SshFailure;

namespace nim::pbx {
namespace {

constexpr size_t kReadBuffer = 65536;

std::string Folder(const SshOptions& options) {
  return options.folder.empty() ? nim::layout::InstallationRoot() : options.folder;
}

}  // namespace

bool ThreadRunner::Start() {
  return thread_.Start([this] {
    // Recorded before Run, so that a callback made from the loop is already recognised as being on
    // the runner thread.
    id_ = std::this_thread::get_id();
    Run();
  });
}

void ThreadRunner::WaitStop() {
  thread_.RequestStop();
  // On the runner thread only the stop request is made; whoever owns the runner must call again
  // from another thread to join it.
  if (!OnRunnerThread()) thread_.Join();
}

SshControlWorker::SshControlWorker(const SshSettings& settings, const SshOptions& options,
                                   KorvTransport::Callback callback, void* user, SshEventSink* sink)
    : settings_(settings), options_(options), callback_(callback), user_(user), sink_(sink) {}

void SshControlWorker::Report(int code, const std::string& text) {
  if (callback_ != nullptr) callback_(user_, text.c_str(), text.size(), code);
}

// A failure without text is described by its number, so code 7 gives "SSH error 7". The callers
// also pick the event code by HasText, for example 5 with text and 6 without for a connect.
std::string SshControlWorker::FailureText(const SshFailure& failure) {
  return failure.HasText() ? std::string(failure.what()) : "SSH error " + std::to_string(failure.Code());
}

// False means only that no client could be made, which Open reports as event 3. A failed connect
// still answers true, because it has been reported by its own event.
bool SshControlWorker::Execute() {
  try {
    client_ = options_.client_factory ? options_.client_factory() : nullptr;
  } catch (...) {
    client_.reset();
  }
  if (!client_) return false;
  try {
    // Set before Connect, so that the sink hears the outcome of the connect that ConnectFailed is
    // asked about below.
    client_->SetNotifications(sink_);
    client_->SetLogin(settings_.login);
    const std::string folder = Folder(options_);
    if (settings_.debug_file) client_->SetDebugFile(folder + "/SSH_debug_" + settings_.dsid + ".log");
    client_->SetKnownHostsFile(folder + "/ssh_known_hosts");
    client_->SetPassword(settings_.password);
    client_->SetHost(settings_.server);
    client_->SetPort(settings_.port);
    client_->Connect();
    // A connect that reported success but left no session was dropped at
    // once; a failed connect was reported already.
    if (!sink_->ConnectFailed() && client_->GetState() == SshClient::kDisconnected) Report(4);
  } catch (const SshFailure& failure) {
    Report(failure.HasText() ? 5 : 6, FailureText(failure));
  }
  return true;
}

void SshControlWorker::Send(const char* text, size_t length) {
  if (!client_) {
    Report(11);
    return;
  }
  try {
    if (client_->GetState() == SshClient::kConnected) {
      client_->Send(std::string(text, length));
    } else {
      Report(11);
    }
  } catch (const SshFailure& failure) {
    Report(failure.HasText() ? 13 : 12, FailureText(failure));
  }
}

// Received text leaves through event 18; the reader loop uses only the returned count. The client
// must return no more than count bytes, since the whole text is copied into buffer.
size_t SshControlWorker::Receive(char* buffer, size_t count) {
  if (!client_) {
    Report(14);
    return 0;
  }
  try {
    if (client_->GetState() == SshClient::kDisconnected) {
      Report(14);
      return 0;
    }
    const std::string text = client_->Receive(count, static_cast<int>(options_.read_wait.count()));
    if (text.empty()) return 0;
    std::memcpy(buffer, text.data(), text.size());
    Report(18, text);
    return text.size();
  } catch (const SshFailure& failure) {
    Report(failure.HasText() ? 16 : 15, FailureText(failure));
    return 0;
  }
}

void SshControlWorker::Disconnect() {
  if (!client_) return;
  try {
    client_->Disconnect();
  } catch (const SshFailure& failure) {
    Report(failure.HasText() ? 10 : 9, FailureText(failure));
  }
}

bool SshControlWorker::IsConnected() {
  try {
    return client_ && client_->GetState() == SshClient::kConnected;
  } catch (const SshFailure&) {
    return false;
  }
}

SshSession::SshSession(const SshSettings& settings, const SshOptions& options, KorvTransport::Callback callback,
                       void* user, DebugLogger* logger)
    : settings_(settings),
      options_(options),
      callback_(callback),
      user_(user),
      sink_(callback, user, settings, logger) {}

SshSession::~SshSession() {
  // The reader is joined before the client is disconnected, so it is not in the middle of a read
  // at that point.
  WaitStop();
  sink_.StopProbe();
  Close();
}

void SshSession::Open() {
  if (worker_) return;
  auto worker = std::make_unique<SshControlWorker>(settings_, options_, callback_, user_, &sink_);
  bool created = false;
  {
    // The client is made and connected on a thread of its own, which ends
    // with the connect.
    nim::thread::WorkerThread connecting;
    connecting.Start([&] { created = worker->Execute(); });
    // The join makes the captured locals safe to use: created is read, and worker moved, only
    // after the thread has ended.
    connecting.Join();
  }
  worker_ = std::move(worker);
  if (!created && callback_ != nullptr) callback_(user_, "", 0, 3);
}

void SshSession::Close() {
  // Disconnects at most once, so the destructor can follow Reap without repeating it. With no
  // worker yet the flag stays clear, and a later Close still disconnects.
  if (worker_ && !disconnected_.exchange(true)) worker_->Disconnect();
}

size_t SshSession::Write(const char* text, size_t length) {
  if (worker_) {
    worker_->Send(text, length);
  } else if (callback_ != nullptr) {
    callback_(user_, "", 0, 11);
  }
  // The full length is returned even when nothing was sent; a failure shows only as an event.
  return length;
}

void SshSession::Run() {
  std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
  while (!StopRequested()) {
    const size_t n = Read(buffer.get(), kReadBuffer - 1);
    // A read that found nothing (or no session) waits before the next.
    if (n == 0 && !IsConnected()) Pause(options_.read_wait);
  }
}

SshStream::SshStream(nim::protocol::CWinConfigEx* config, DebugLogger* logger, const SshOptions& options)
    : config_(config), logger_(logger), options_(options) {}

SshStream::~SshStream() {
  closing_ = true;
  Reap();
}

SshSettings SshStream::ReadSettings() const {
  SshSettings s;
  if (config_ == nullptr) return s;
  const char* section = "_connection_";
  s.server = config_->GetString(section, "server", "");
  s.port = config_->GetInt(section, "port", 5022);
  s.login = config_->GetString(section, "login", "");
  s.password = config_->GetString(section, "password", "");
  s.debug_file = config_->GetInt(section, "DEBUG", 0) != 0;
  s.debug_logger = config_->GetInt(section, "DEBUG_DoLogger", 0) != 0;
  s.dsid = config_->GetString("_variables_", "dsid", "unknown");
  s.test_connect = config_->GetInt(section, "TestSSHConnect", 1) != 0;
  // A positive probe_interval in the options wins over the section. The section's value is in
  // seconds: 30 becomes 30000 ms.
  s.test_interval = options_.probe_interval.count() > 0
                        ? options_.probe_interval
                        : std::chrono::milliseconds(1000LL * config_->GetInt(section, "TestSSHConnectInterval", 30));
  return s;
}

void SshStream::Debug(const char* text) {
  if (logger_ != nullptr && config_ != nullptr && config_->GetInt("_connection_", "DEBUG_DoLogger", 0) != 0)
    logger_->Write(text);
}

void SshStream::Reap() {
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    // Taking the session out under the lock lets only one caller reap it. The joins below run
    // unlocked, since the reader may be inside a callback that needs session_lock_ to send.
    session.swap(session_);
  }
  if (!session) return;
  NIM_ASSERT(!session->OnOwnThread());
  session->WaitStop();
  session->Sink().StopProbe();
  session->Close();
}

bool SshStream::Open() {
  if (closing_) return false;
  // A session a loss closed from its own thread is reaped here.
  Reap();
  auto session = std::make_shared<SshSession>(ReadSettings(), options_, callback_, user_, logger_);
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    // Published before the connect, so that a Close from another thread can find the session while
    // Open is still waiting.
    session_ = session;
  }
  session->Open();
  std::lock_guard<std::mutex> lock(session_lock_);
  // A close during the connect took the session away.
  if (session_ != session || closing_) return false;
  // A connect that failed was reported through its event; a reader would
  // only report the missing connection again.
  if (!session->IsConnected()) return false;
  // Started with the lock held: a Close cannot take the session away between the checks above and
  // the start of the reader.
  return session->Start();
}

bool SshStream::Close() {
  Debug("SSH DEBUG: SSH_COMSTREAM. BEFORE CSingleLock lockclose. STEP 1");
  {
    std::shared_ptr<SshSession> session;
    {
      std::lock_guard<std::mutex> lock(session_lock_);
      session = session_;
    }
    if (session && session->OnOwnThread()) {
      // The loss was reported by the reader or the probe: they cannot wait
      // for themselves, so they are told to stop and the session is only
      // disconnected.
      session->WaitStop();
      session->Sink().StopProbe();
      session->Close();
      return true;
    }
  }
  // A second closer returns at once, without waiting for the first to finish.
  if (closing_.exchange(true)) return true;
  Debug("SSH DEBUG: SSH_COMSTREAM. Before terminate() STEP 3");
  Reap();
  Debug("SSH DEBUG: SSH_COMSTREAM. AFTER terminate() STEP 4");
  Debug("SSH DEBUG: SSH_COMSTREAM. AFTER m_pLayer->Close (). STEP 5");
  // Open refuses while the flag is set, so it is cleared to let the stream be opened again. The
  // destructor leaves it set.
  closing_ = false;
  Debug("SSH DEBUG: SSH_COMSTREAM. END of close function. STEP 6");
  return true;
}

bool SshStream::Send(const char* data, size_t length, int) {
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    session = session_;
  }
  if (!session) return false;
  session->Write(data, length);
  // True means that a session existed, not that the bytes went out; events 11 to 13 tell of a
  // failed send.
  return true;
}

bool SshStream::IsConnected() {
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard<std::mutex> lock(session_lock_);
    session = session_;
  }
  return session && session->IsConnected();
}

bool SshStream::IsClosed() {
  std::lock_guard<std::mutex> lock(session_lock_);
  return !session_;
}

// The pointer does not keep the session alive, so it must not be used after the session has been
// reaped.
SshEventSink* SshStream::CurrentSink() {
  std::lock_guard<std::mutex> lock(session_lock_);
  return session_ ? &session_->Sink() : nullptr;
}

}  // namespace nim::pbx
