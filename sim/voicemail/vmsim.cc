/*
 * Runs a voicemail service over ONC RPC on loopback TCP, with an optional small port mapper and an
 * optional line-based control port that scripts its faults. Start reads the seed, opens the
 * listeners and starts one accept loop for each; every accepted connection that is not refused
 * gets its own worker. An RPC call goes from ReadMessage through ParseCall and TakeEffects to
 * Dispatch, which decodes the record, runs the procedure and encodes the answer, and ServeRpc then
 * applies the scripted effects to the reply. Control commands fill the fault list and switches
 * that later calls read. Workers share this state under lock_, a plain mutex, so code that holds
 * it must not call a method that takes it again. Stop has to end the workers before it closes the
 * listeners they use.
 */
#include "vmsim.h"

#include <rpc/pmap_clnt.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "ini/ini_file.h"
#include "messaging/des.h"
#include "messaging/protocol/record_coding.h"
#include "messaging/protocol/record_text.h"
#include "messaging/protocol/vomax_clnt.h"
#include "net/tcp.h"

namespace nim::vmsim {

namespace {

// Longest wait before a loop looks at the stop request again, so it bounds how long an idle worker
// holds up Stop.
constexpr int kPollMs = 50;
// Limit on a whole reassembled message, 1,048,576 bytes, not on a single fragment.
constexpr size_t kMaxRecord = 1u << 20;
constexpr uint32_t kPortMapperProgram = 100000;
constexpr uint32_t kPortMapperVersion = 2;
constexpr uint32_t kGetPort = 3;
constexpr uint32_t kTcp = 6;
// Accept states of an RPC reply.
constexpr uint32_t kSuccess = 0, kProgMismatch = 2, kProcUnavail = 3, kGarbageArgs = 4;
// These two go into err_no of a response record: this one when a logout names a key that has no
// session, the next when a login is turned down.
constexpr int kNoLogin = 30;
constexpr int kAccessDenied = 3;

enum Listener { kRpc, kMapper, kControl };

// Reads a big-endian word, and gives 0 when fewer than four bytes are left. Callers lean on that:
// a truncated call reads as zeros here, and ParseCall finds the shortage by its final offset
// check.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void PutWord(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// The list must be non-empty and ascending, because ServeRpc sends its front and back as the
// lowest and highest version in a mismatch reply.
std::vector<uint32_t> ServedVersions(Profile profile) {
  switch (profile) {
    case Profile::kG1: return {1};
    case Profile::kG2: return {2};
    default: return {4};
  }
}

// The stub whose record layouts a call of this version uses.
const vomax::StubEntry* EntryFor(uint32_t procedure, uint32_t version, Profile profile) {
  // Versions above 4, which a control command can make acceptable, use the layouts of generation
  // 4.
  int wanted = version >= 4 ? 4 : static_cast<int>(version);
  // Procedure 10 has its own rule: it uses generation 4 only for version 4 and up on a profile
  // other than kG4Short, and generation 1 otherwise. Dispatch picks its connect response type by
  // the generation found here.
  if (procedure == 10) wanted = (version >= 4 && profile != Profile::kG4Short) ? 4 : 1;
  const vomax::StubEntry* best = nullptr;
  for (size_t i = 0; i < vomax::kStubCount; ++i) {
    const vomax::StubEntry& e = vomax::kStubTable[i];
    if (e.procedure != procedure || e.generation > wanted) continue;
    // The newest generation not above the wanted one wins. With entries of generations 1 and 4,
    // version 2 gets 1 and version 4 gets 4. If every entry is newer than wanted, the result is
    // null and the procedure counts as not served.
    if (best == nullptr || e.generation > best->generation) best = &e;
  }
  return best;
}

const vomax::FieldDescriptor* FindField(const vomax::RecordDescriptor& record, const char* name) {
  for (size_t i = 0; i < record.field_count; ++i) {
    if (std::strcmp(record.fields[i].name, name) == 0) return &record.fields[i];
  }
  return nullptr;
}

// Does nothing when the record lacks the field or the field is an array. ServeRpc relies on this
// to offer the same three names to every response record, whichever of them it has.
void SetNumber(const vomax::RecordDescriptor& record, void* value, const char* name, int32_t number) {
  const vomax::FieldDescriptor* field = FindField(record, name);
  if (field == nullptr || field->array) return;
  char* at = static_cast<char*>(value) + field->offset;
  switch (field->kind) {
    case vomax::FieldKind::Int:
    case vomax::FieldKind::Long:
    case vomax::FieldKind::ULong: std::memcpy(at, &number, 4); break;
    case vomax::FieldKind::Short:
    case vomax::FieldKind::UShort: {
      // Only the low 16 bits survive: 70000 is stored as 4464.
      const int16_t narrow = static_cast<int16_t>(number);
      std::memcpy(at, &narrow, 2);
      break;
    }
    default: break;
  }
}

// The record's rendering with its password fields decrypted under its
// des_key and shown as text.
std::string RenderWithPasswords(const vomax::RecordDescriptor& record, const void* value) {
  const vomax::FieldDescriptor* key = FindField(record, "des_key");
  if (key == nullptr || key->kind != vomax::FieldKind::Opaque) return vomax::RenderRecord(record, value);
  // Decryption happens in place, so it works on a copy. Dispatch renders the request before it
  // runs the procedure, and admin_login decrypts the password itself; decrypting the original here
  // would make it do so twice.
  std::vector<char> copy(static_cast<const char*>(value), static_cast<const char*>(value) + record.memory_size);
  std::vector<std::pair<std::string, std::string>> clear;
  for (const char* name : {"passwd", "new_passwd", "ext_security"}) {
    const vomax::FieldDescriptor* field = FindField(record, name);
    if (field == nullptr || field->kind != vomax::FieldKind::Opaque) continue;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(copy.data() + field->offset);
    fennor::des_decrypt_field(bytes, field->count,
                              reinterpret_cast<const uint8_t*>(copy.data() + key->offset));
    // A password may fill its field with no terminating zero, so the length is bounded by the
    // field size.
    clear.emplace_back(name, std::string(reinterpret_cast<char*>(bytes), strnlen(reinterpret_cast<char*>(bytes), field->count)));
  }
  std::string text = vomax::RenderRecord(record, copy.data());
  for (const auto& [name, password] : clear) {
    // The leading space keeps "passwd" from matching inside " new_passwd=", where an underscore
    // comes before it.
    const std::string marker = " " + name + "=";
    const size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    // The rendered value is taken to run up to the next space, or to the end of the text for the
    // last field.
    size_t end = text.find(' ', at + marker.size());
    if (end == std::string::npos) end = text.size();
    text.replace(at + marker.size(), end - at - marker.size(), "\"" + password + "\"");
  }
  return text;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  // Text longer than N - 1 is cut, and the last byte stays zero, so the field is terminated either
  // way.
  std::memset(field, 0, N);
  std::strncpy(field, text.c_str(), N - 1);
}

// Storage for one record of the described type, zeroed and aligned.
struct RecordBuffer {
  // Whole 8-byte words give the alignment, and the size is rounded up with one word to spare: a
  // record of 13 bytes gets 3 words, 24 bytes. The zeros matter too, since a response field that
  // no handler sets goes out as 0.
  explicit RecordBuffer(const vomax::RecordDescriptor& record) : words((record.memory_size + 7) / 8 + 1, 0) {}
  void* data() { return words.data(); }
  template <typename T>
  T* as() {
    // Nothing checks T against the descriptor the buffer was sized for; the caller must pick the
    // type that belongs to the entry's record.
    return reinterpret_cast<T*>(words.data());
  }
  std::vector<uint64_t> words;
};

// The mailbox number a request names: an add's extension, a look-up's
// number; empty when it names none or cannot be read.
std::string NamedExtension(uint32_t procedure, uint32_t version, Profile profile,
                           const std::vector<uint8_t>& arguments) {
  const vomax::StubEntry* entry = EntryFor(procedure, version, profile);
  if (entry == nullptr) return std::string();
  RecordBuffer request(*entry->request);
  if (!vomax::DecodeRecord(*entry->request, arguments.data(), arguments.size(), request.data())) return std::string();
  // "extension" is tried first, so it wins in a record that has both. Fields that are not
  // character arrays are passed over, which keeps a numeric "number" from being read as text.
  for (const char* name : {"extension", "number"}) {
    const vomax::FieldDescriptor* field = FindField(*entry->request, name);
    if (field == nullptr || field->kind != vomax::FieldKind::Char || !field->array) continue;
    return Text(static_cast<const char*>(request.data()) + field->offset, field->count);
  }
  return std::string();
}

}  // namespace

bool ParseProfile(const std::string& text, Profile* profile) {
  static const std::pair<const char*, Profile> kNames[] = {
      {"G1", Profile::kG1}, {"G2", Profile::kG2}, {"G4-short", Profile::kG4Short},
      {"G4.3", Profile::kG43}, {"G4.4", Profile::kG44}};
  // The match is exact and case-sensitive, and on failure *profile keeps its former value.
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *profile = value;
      return true;
    }
  }
  return false;
}

const char* ProfileName(Profile profile) {
  switch (profile) {
    case Profile::kG1: return "G1";
    case Profile::kG2: return "G2";
    case Profile::kG4Short: return "G4-short";
    case Profile::kG43: return "G4.3";
    case Profile::kG44: return "G4.4";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

VoicemailServer::VoicemailServer(ServerOptions options) : options_(std::move(options)) {}

VoicemailServer::~VoicemailServer() { Stop(); }

// No seed file counts as success and leaves the server with what was added by other calls. It must
// run without lock_ held, because AddSubscriber takes it for each entry.
bool VoicemailServer::ReadSeed(std::string* error) {
  if (options_.seed_file.empty()) return true;
  ini::IniDocument doc;
  if (ini::LoadDocument(options_.seed_file, &doc) != ini::ReadStatus::kOk) {
    *error = "cannot read the seed " + options_.seed_file;
    return false;
  }
  std::vector<ini::IniEntry> entries;
  if (doc.GetSection("admin", &entries)) {
    for (const ini::IniEntry& e : entries) admins_[e.key] = e.value;
  }
  for (const std::string& section : doc.SectionNames()) {
    const std::string prefix = "subscriber:";
    // Only sections with the prefix describe subscribers, and the rest of the name is the
    // extension: "subscriber:4711" gives 4711.
    if (section.compare(0, prefix.size(), prefix) != 0) continue;
    Subscriber s;
    s.extension = section.substr(prefix.size());
    std::string value;
    // A key missing from the section leaves the default of Subscriber in place. For the two
    // numbers further down, text that is not a number becomes 0.
    if (doc.GetValue(section, "msg_extension", &value)) s.msg_extension = value;
    if (doc.GetValue(section, "name", &value)) s.name = value;
    if (doc.GetValue(section, "ttname", &value)) s.ttname = value;
    if (doc.GetValue(section, "password", &value)) s.password = value;
    if (doc.GetValue(section, "cos", &value)) s.cos = std::atoi(value.c_str());
    if (doc.GetValue(section, "community", &value)) s.community = std::atoi(value.c_str());
    AddSubscriber(s);
  }
  ReadMessageSeed(doc);
  return true;
}

int32_t VoicemailServer::AddSubscriber(const Subscriber& subscriber) {
  std::lock_guard<std::mutex> hold(lock_);
  Subscriber s = subscriber;
  // A sid of 0 asks for the next free number. A given sid is kept and moves the counter past it:
  // with next_sid_ at 5, adding sid 9 sets it to 10, so later automatic numbers cannot collide
  // with 9.
  if (s.sid == 0) s.sid = next_sid_++;
  if (s.sid >= next_sid_) next_sid_ = s.sid + 1;
  subscribers_.push_back(s);
  return s.sid;
}

void VoicemailServer::AddList(const DistributionList& list) {
  std::lock_guard<std::mutex> hold(lock_);
  lists_.push_back(list);
}

// Returns a copy, so the caller can walk it without lock_ while workers go on changing the
// original. The other getters that return containers do the same.
std::vector<Subscriber> VoicemailServer::Subscribers() {
  std::lock_guard<std::mutex> hold(lock_);
  return subscribers_;
}

std::vector<DistributionList> VoicemailServer::Lists() {
  std::lock_guard<std::mutex> hold(lock_);
  return lists_;
}

// Returns false with *error set at the first step that fails. Listeners opened by then stay open
// in their members until Stop, which the destructor also calls, closes them.
bool VoicemailServer::Start(std::string* error) {
  if (!ReadSeed(error)) return false;
  {
    // The state is written before any listener opens, so no connection can have changed the seeded
    // data yet.
    std::lock_guard<std::mutex> hold(lock_);
    WriteState();
  }
  auto listen = [&](int port, int* fd, int* bound) {
    net::ListenResult r = net::ListenTcp(port, "127.0.0.1", 64);
    if (r.fd < 0) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(r.error);
      return false;
    }
    *fd = r.fd;
    *bound = r.local_port;
    return true;
  };
  if (!listen(options_.rpc_port, &rpc_listener_, &rpc_port_)) return false;
  // A negative port switches this listener off; its descriptor then stays unset and no accept loop
  // is started for it. The control port works the same way.
  if (options_.mapper_port >= 0 && !listen(options_.mapper_port, &mapper_listener_, &mapper_port_)) return false;
  if (options_.control_port >= 0 && !listen(options_.control_port, &control_listener_, &control_port_)) return false;
  if (options_.register_with_rpcbind) {
    for (uint32_t version : ServedVersions(options_.profile)) {
      // rpcbind refuses to set a mapping that already exists, so one left by an earlier run is
      // removed first.
      pmap_unset(vomax::kVomaxProgram, version);
      if (!pmap_set(vomax::kVomaxProgram, version, IPPROTO_TCP, static_cast<u_short>(rpc_port_))) {
        *error = "rpcbind refused the registration";
        return false;
      }
    }
    registered_ = true;
  }
  // Threads start only after every listener and the registration have succeeded, so a failed Start
  // leaves none running. A client that connects before this point waits in the listen backlog.
  workers_.Start([this] { AcceptLoop(rpc_listener_, kRpc); });
  if (mapper_listener_ >= 0) workers_.Start([this] { AcceptLoop(mapper_listener_, kMapper); });
  if (control_listener_ >= 0) workers_.Start([this] { AcceptLoop(control_listener_, kControl); });
  return true;
}

// The order matters. The stop request comes first so that loops end instead of waiting again,
// shutting the connections down wakes workers busy with them, and only after the join are the
// listeners closed, since the accept loops use them until then. Connection descriptors are closed
// by their own workers, not here.
void VoicemailServer::Stop() {
  workers_.RequestStop();
  {
    // Released before the join: a finishing worker takes lock_ to remove its descriptor, and
    // holding it across the join would deadlock.
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : open_fds_) net::ShutdownDescriptor(fd);
  }
  workers_.StopAndJoin();
  if (registered_) {
    for (uint32_t version : ServedVersions(options_.profile)) pmap_unset(vomax::kVomaxProgram, version);
    registered_ = false;
  }
  for (int* fd : {&rpc_listener_, &mapper_listener_, &control_listener_}) {
    if (*fd >= 0) net::CloseDescriptor(*fd);
    *fd = -1;
  }
}

// Runs on one worker per listener; which decides the protocol its connections speak.
void VoicemailServer::AcceptLoop(int listener, int which) {
  while (!workers_.StopRequested()) {
    // A timeout and an error both lead back to the stop check.
    if (net::WaitReadable(listener, kPollMs) <= 0) continue;
    int error = 0, peer_port = 0;
    std::string peer;
    const int fd = net::AcceptTcp(listener, &error, &peer_port, &peer);
    if (fd < 0) continue;
    // Control connections are exempt, so the refusal can be lifted by command while it lasts.
    if (which != kControl) {
      bool refuse = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        refuse = std::chrono::steady_clock::now() < refuse_connections_until_;
        if (refuse) ++connections_refused_;
      }
      if (refuse) {
        // Reset, not closed in order: the client's first read or write fails.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        net::CloseDescriptor(fd);
        continue;
      }
    }
    {
      // The descriptor is entered before its worker starts. Otherwise a short connection could be
      // erased first and inserted afterwards, leaving a stale number for Stop to shut down.
      std::lock_guard<std::mutex> hold(lock_);
      open_fds_.insert(fd);
      if (which == kRpc) {
        // This list is never shortened, so its size is the number of RPC connections accepted so
        // far, while rpc_fds_ holds the ones open now.
        peer_ports_.push_back(peer_port);
        rpc_fds_.insert(fd);
      }
    }
    const bool started = workers_.Start([this, fd, which] {
      if (which == kRpc) ServeRpc(fd);
      else if (which == kMapper) ServeMapper(fd);
      else ServeControl(fd);
      {
        // Erase comes before close, because the system may give the same number to a new
        // connection as soon as it is closed, and a late erase would remove that one's entry.
        std::lock_guard<std::mutex> hold(lock_);
        open_fds_.erase(fd);
        rpc_fds_.erase(fd);
      }
      net::CloseDescriptor(fd);
    });
    // The worker's function did not run, so its cleanup has to be done here.
    if (!started) {
      std::lock_guard<std::mutex> hold(lock_);
      open_fds_.erase(fd);
      rpc_fds_.erase(fd);
      net::CloseDescriptor(fd);
    }
  }
}

namespace {

// Reads one record-marked message; false at the end of the stream.
bool ReadMessage(int fd, thread::WorkerGroup& workers, std::vector<uint8_t>* message) {
  message->clear();
  auto read_exactly = [&](uint8_t* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      // Checked on each pass, so a client that stalls in the middle of a message cannot hold up
      // Stop.
      if (workers.StopRequested()) return false;
      const int ready = net::WaitReadable(fd, kPollMs);
      if (ready < 0) return false;
      if (ready == 0) continue;
      int error = 0;
      const long n = net::ReceiveSome(fd, reinterpret_cast<char*>(into + got), size - got, &error);
      // The end of the stream in the middle of a message is treated like one between messages: the
      // caller gets false and drops the connection.
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    uint8_t mark[4];
    if (!read_exactly(mark, 4)) return false;
    const uint32_t header = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    // In RPC record marking the top bit flags the last fragment and the other 31 bits give its
    // length, so fragments are appended until that bit is seen.
    const size_t length = header & 0x7FFFFFFFu;
    // Tested before the memory is taken, and against the total: two fragments of 600,000 bytes are
    // refused at the second header.
    if (message->size() + length > kMaxRecord) return false;
    const size_t at = message->size();
    message->resize(at + length);
    if (!read_exactly(message->data() + at, length)) return false;
    if (header & 0x80000000u) return true;
  }
}

// Sends the body as one last fragment, so 24 bytes go out behind the mark 0x80000018. The loop is
// needed because a send may take only part of the data.
bool SendMessage(int fd, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> framed;
  PutWord(&framed, 0x80000000u | static_cast<uint32_t>(body.size()));
  framed.insert(framed.end(), body.begin(), body.end());
  size_t sent = 0;
  while (sent < framed.size()) {
    int error = 0;
    const long n = net::SendSome(fd, reinterpret_cast<const char*>(framed.data() + sent), framed.size() - sent, &error);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The call's header words; arguments_at is the offset in the message where the procedure's own
// arguments start.
struct CallHeader {
  uint32_t xid = 0, program = 0, version = 0, procedure = 0;
  size_t arguments_at = 0;
};

bool ParseCall(const std::vector<uint8_t>& message, CallHeader* call) {
  // The shortest call has six header words and two empty authentication parts, 24 + 8 + 8 = 40
  // bytes. The word at 4 must be 0 for a call, and the word at 8 is the RPC protocol version, 2.
  if (message.size() < 40 || Word(message, 4) != 0 || Word(message, 8) != 2) return false;
  call->xid = Word(message, 0);
  call->program = Word(message, 12);
  call->version = Word(message, 16);
  call->procedure = Word(message, 20);
  size_t at = 24;
  // Skips the credential and the verifier, each made of a flavor, a length and a body padded to a
  // multiple of four. With a credential of 20 bytes and an empty verifier the arguments start at
  // 24 + 28 + 8 = 60.
  for (int auth = 0; auth < 2; ++auth) {
    const uint32_t length = Word(message, at + 4);
    // RPC allows at most 400 bytes in an authentication body.
    if (length > 400) return false;
    at += 8 + (length + 3) / 4 * 4;
  }
  // Catches parts that run past the end. An offset equal to the size is valid and means the call
  // has no arguments.
  if (at > message.size()) return false;
  call->arguments_at = at;
  return true;
}

// Builds the six words in front of every accepted reply; results or version bounds are appended
// directly after them.
std::vector<uint8_t> ReplyHead(uint32_t xid, uint32_t accept_state) {
  std::vector<uint8_t> reply;
  PutWord(&reply, xid);
  PutWord(&reply, 1);  // REPLY
  PutWord(&reply, 0);  // MSG_ACCEPTED
  PutWord(&reply, 0);  // verifier AUTH_NONE
  PutWord(&reply, 0);
  PutWord(&reply, accept_state);
  return reply;
}

}  // namespace

// Collects every fault that matches one call, and uses up one count of each, so it must run
// exactly once per call. named is called with lock_ held and must not take it.
VoicemailServer::Effects VoicemailServer::TakeEffects(uint32_t procedure, const std::function<std::string()>& named) {
  Effects effects;
  std::lock_guard<std::mutex> hold(lock_);
  std::optional<std::string> extension;  // read once, and only for a mailbox's fault
  for (Fault& f : faults_) {
    // A count of 0 is spent, a positive one goes down with each match, and a negative one lasts
    // until the faults are cleared. Spent faults stay in the list but are passed over.
    if (f.remaining == 0) continue;
    // A fault with an extension ignores the procedure number and matches any call that names that
    // mailbox. A call that names none yields an empty string, which cannot match here.
    if (f.extension.empty()) {
      if (f.procedure != procedure) continue;
    } else {
      if (!extension) extension = named();
      if (*extension != f.extension) continue;
    }
    if (f.remaining > 0) --f.remaining;
    switch (f.kind) {
      case Fault::kAnswer:
        // Counts the call once however many answer faults match it; the last match supplies the
        // numbers.
        if (!effects.answer) ++refused_;
        effects.answer = true;
        effects.err_no = f.err_no;
        effects.return_code = f.return_code;
        break;
      // Delays add up: matching faults of 100 and 250 ms hold the call for 350 ms.
      case Fault::kDelay: effects.delay_ms += f.delay_ms; break;
      case Fault::kDrop: effects.drop = true; break;
      case Fault::kDropAnswer: effects.drop_answer = true; break;
      case Fault::kShort: effects.cut_short = true; break;
    }
  }
  return effects;
}

// Takes no lock itself, so the caller must hold lock_. The file is opened and closed for each
// line, which puts the line in the file before the call is answered.
void VoicemailServer::Record(const std::string& line) {
  journal_.push_back(line);
  if (!options_.journal_file.empty()) {
    std::ofstream out(options_.journal_file, std::ios::app);
    out << line << '\n';
  }
}

// Handles the calls of one connection strictly one after another. Any return ends the connection,
// as the worker closes the descriptor afterwards.
void VoicemailServer::ServeRpc(int fd) {
  const std::vector<uint32_t> served = ServedVersions(options_.profile);
  std::vector<uint8_t> message;
  while (ReadMessage(fd, workers_, &message)) {
    CallHeader call;
    // A malformed call or one for another program gets no reply; the connection just ends.
    if (!ParseCall(message, &call) || call.program != vomax::kVomaxProgram) return;
    bool version_ok = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Versions accepted by command add to those of the profile, and a refused version loses in
      // either case.
      version_ok = (std::find(served.begin(), served.end(), call.version) != served.end() ||
                    accepted_versions_.count(call.version) != 0) &&
                   refused_versions_.count(call.version) == 0;
    }
    if (!version_ok) {
      std::vector<uint8_t> reply = ReplyHead(call.xid, kProgMismatch);
      // The bounds are those of the profile; versions accepted or refused by command do not change
      // them.
      PutWord(&reply, served.front());
      PutWord(&reply, served.back());
      if (!SendMessage(fd, reply)) return;
      continue;
    }
    const std::vector<uint8_t> arguments(message.begin() + static_cast<long>(call.arguments_at), message.end());
    // The lookup is passed as a function so that the arguments are decoded a second time only when
    // a mailbox fault has to be compared.
    const Effects effects = TakeEffects(call.procedure, [&] {
      return NamedExtension(call.procedure, call.version, options_.profile, arguments);
    });
    // The delay comes before the drop and before the procedure, so other calls may change the
    // state in the meantime. It ends early, with the connection, when the server stops.
    if (effects.delay_ms > 0 && !workers_.SleepUnlessStopping(std::chrono::milliseconds(effects.delay_ms))) return;
    // A dropped call is noted but never run, so it changes no voicemail state. With drop_answer
    // below, the procedure has already run and its changes stay, as when only the reply is lost.
    if (effects.drop) {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(Request{call.version, call.procedure, arguments});
      Record("v" + std::to_string(call.version) + " p" + std::to_string(call.procedure) + " dropped");
      return;
    }
    std::vector<uint8_t> result;
    bool garbage = false;
    const bool served_procedure = Dispatch(call.version, call.procedure, arguments, &result, &garbage);
    if (effects.drop_answer) {
      std::lock_guard<std::mutex> hold(lock_);
      Record("v" + std::to_string(call.version) + " p" + std::to_string(call.procedure) + " answer dropped");
      return;
    }
    std::vector<uint8_t> reply;
    // Undecodable arguments take precedence over a scripted answer, while a scripted answer takes
    // precedence over an unserved procedure.
    if (garbage) {
      reply = ReplyHead(call.xid, kGarbageArgs);
    } else if (!served_procedure && !effects.answer) {
      reply = ReplyHead(call.xid, kProcUnavail);
    } else {
      if (effects.answer) {
        // The scripted answer replaces whatever the procedure gave.
        const vomax::StubEntry* entry = EntryFor(call.procedure, call.version, options_.profile);
        // Dispatch has already run, so a scripted error replaces the answer but does not undo what
        // the procedure did. Fields other than these three go out as zeros. With no entry there is
        // no layout to fill, and the reply is a success header alone.
        if (entry != nullptr) {
          RecordBuffer response(*entry->response);
          SetNumber(*entry->response, response.data(), "err_no", effects.err_no);
          SetNumber(*entry->response, response.data(), "return_code", effects.return_code);
          SetNumber(*entry->response, response.data(), "return_sid", effects.return_code);
          result.clear();
          vomax::EncodeRecord(*entry->response, response.data(), &result);
        }
      }
      reply = ReplyHead(call.xid, kSuccess);
      // Drops the last word, so a result of 20 bytes becomes 16. SendMessage frames the shortened
      // body correctly, so the client receives a complete message whose result ends too soon.
      if (effects.cut_short) result.resize(result.size() >= 4 ? result.size() - 4 : 0);
      reply.insert(reply.end(), result.begin(), result.end());
    }
    if (!SendMessage(fd, reply)) return;
  }
}

// Returns true with the encoded answer in *result. False means an unserved procedure, or
// undecodable arguments when *garbage is set too.
bool VoicemailServer::Dispatch(uint32_t version, uint32_t procedure, const std::vector<uint8_t>& arguments,
                               std::vector<uint8_t>* result, bool* garbage) {
  const vomax::StubEntry* entry = EntryFor(procedure, version, options_.profile);
  if (entry == nullptr) return false;
  RecordBuffer request(*entry->request);
  // Done before anything is noted, so a call that cannot be decoded appears neither in requests_
  // nor in the journal.
  if (!vomax::DecodeRecord(*entry->request, arguments.data(), arguments.size(), request.data())) {
    *garbage = true;
    return false;
  }
  RecordBuffer response(*entry->response);
  bool served = true;
  // Held to the end of the method, so procedures from different connections run one at a time. The
  // Serve methods below are called with it held and must not take it.
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(Request{version, procedure, arguments});
  Record("v" + std::to_string(version) + " p" + std::to_string(procedure) + " " +
         RenderWithPasswords(*entry->request, request.data()));
  switch (procedure) {
    case 10: {  // connect
      const std::string server = std::string("VOMAX vmsim ") + ProfileName(options_.profile);
      // The response type must agree with the entry, which for procedure 10 is generation 4 or an
      // older one. kG4Short gets the older one even for version 4.
      if (entry->generation == 4) {
        auto* r = response.as<connect_RESP>();
        CopyText(r->return_data.server, server);
        r->version_minor = options_.profile == Profile::kG43 ? 3 : 4;
        r->version_issue = 2;
      } else {
        CopyText(response.as<connect_RESP_1>()->return_data.server, server);
      }
      break;
    }
    case 13:  // disconnect
      response.as<disconnect_RESP>()->return_code = 0;
      break;
    case 83:  // islocalok, a procedure of version 4 only
      // Leaves served false, so the client is told the procedure is unavailable, though the call
      // is already noted.
      if (version < 4) {
        served = false;
        break;
      }
      response.as<islocal_RESP>()->return_code = islocal_answer_;
      break;
    case 4: {  // admin_login
      auto* q = request.as<admin_login_RQST>();
      uint8_t password[16];
      // Decrypted in a local copy, leaving the request record as it came.
      std::memcpy(password, q->passwd, sizeof password);
      fennor::des_decrypt_field(password, sizeof password, reinterpret_cast<const uint8_t*>(q->des_key));
      const std::string login = Text(q->login_id, sizeof q->login_id);
      const std::string clear = Text(reinterpret_cast<const char*>(password), sizeof password);
      auto* r = response.as<admin_login_RESP>();
      const auto known = admins_.find(login);
      // With no admins seeded, any login is accepted. Otherwise the login must be known and the
      // decrypted password must match.
      if (!admins_.empty() && (known == admins_.end() || known->second != clear)) {
        r->err_no = kAccessDenied;
        r->return_code = -1;
      } else {
        // The new key is both the answer and the session's entry, and the client hands it back as
        // access_key to log out.
        r->return_code = next_key_++;
        sessions_.insert(r->return_code);
      }
      break;
    }
    case 39: {  // logout
      const int32_t key = request.as<logout_RQST>()->access_key;
      auto* r = response.as<logout_RESP>();
      // erase returns 0 for a key without a session, so a second logout with the same key gets
      // kNoLogin. On success return_code keeps the 0 of the zeroed buffer.
      if (sessions_.erase(key) == 0) {
        r->err_no = kNoLogin;
        r->return_code = -1;
      }
      ForgetSessionEvents(key);
      break;
    }
    default:
      // The first handler that returns true ends the chain, so the order decides if two would take
      // the same procedure. They all write to the same response buffer.
      served = ServeSubscriberRules(procedure, request.data(), response.data()) ||
               ServeConversion(procedure, request.data(), response.data()) ||
               ServeDirectory(procedure, entry->generation, request.data(), response.data()) ||
               ServeAdmin(procedure, entry->generation, request.data(), response.data()) ||
               ServeMessaging(procedure, entry->generation, request.data(), response.data()) ||
               ServeDelivery(procedure, entry->generation, request.data(), response.data()) ||
               ServeEvents(procedure, request.data(), response.data()) ||
               ServeMailbox(procedure, entry->generation, request.data(), response.data());
  }
  // Comes after the handler and before encoding, so the overrides can replace what it set. A
  // scripted answer in ServeRpc in turn replaces the encoded result.
  if (served) ApplyAnswerOverrides(procedure, entry->response, response.data());
  if (served) vomax::EncodeRecord(*entry->response, response.data(), result);
  return served;
}

void VoicemailServer::ServeMapper(int fd) {
  std::vector<uint8_t> message;
  while (ReadMessage(fd, workers_, &message)) {
    CallHeader call;
    if (!ParseCall(message, &call) || call.program != kPortMapperProgram) return;
    std::vector<uint8_t> reply;
    if (call.version != kPortMapperVersion) {
      reply = ReplyHead(call.xid, kProgMismatch);
      PutWord(&reply, kPortMapperVersion);
      PutWord(&reply, kPortMapperVersion);
    } else if (call.procedure == 0) {
      reply = ReplyHead(call.xid, kSuccess);
    } else if (call.procedure == kGetPort) {
      // The arguments are program, version, protocol and port; the version at offset 4 is not
      // looked at. Missing words read as 0 and so match nothing.
      const uint32_t program = Word(message, call.arguments_at);
      const uint32_t protocol = Word(message, call.arguments_at + 8);
      reply = ReplyHead(call.xid, kSuccess);
      std::lock_guard<std::mutex> hold(lock_);
      ++mapper_lookups_;
      // Every version of the program maps to its port, as rpcbind answers
      // for a program registered under another version.
      const bool known = mapper_knows_program_ && program == vomax::kVomaxProgram && protocol == kTcp;
      // Port 0 is the port mapper's answer for a program that is not registered.
      PutWord(&reply, known ? static_cast<uint32_t>(rpc_port_) : 0);
    } else {
      reply = ReplyHead(call.xid, kProcUnavail);
    }
    if (!SendMessage(fd, reply)) return;
  }
}

void VoicemailServer::ServeControl(int fd) {
  std::string pending;
  char buffer[512];
  while (!workers_.StopRequested()) {
    const int ready = net::WaitReadable(fd, kPollMs);
    if (ready < 0) return;
    if (ready == 0) continue;
    int error = 0;
    const long n = net::ReceiveSome(fd, buffer, sizeof buffer, &error);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    // Limits what a client can pile up without ending a line; beyond 4096 bytes the connection is
    // dropped.
    if (pending.size() > 4096) return;
    // One read may bring several commands or part of one. Complete lines are answered in order,
    // and the rest waits in pending for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string answer = Command(line) + "\n";
      if (net::SendSome(fd, answer.data(), answer.size(), &error) <= 0) return;
    }
  }
}

// Runs one control line and returns its answer without the newline. Branches that only fill in
// fault leave the chain and meet at the end, where the fault is queued; the others return at once.
std::string VoicemailServer::Command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  auto number = [&in](long* value) { return static_cast<bool>(in >> *value); };
  auto count = [&in]() {
    // A missing count gives -1, which TakeEffects treats as unlimited.
    long c = -1;
    return (in >> c) ? static_cast<int>(c) : -1;
  };
  long a = 0, b = 0, c = 0;
  Fault fault;
  // "answer 4 3 -1 2" makes the next two calls of procedure 4 return err_no 3 and return_code -1.
  // Without the final 2 this lasts until "clear".
  if (word == "answer" && number(&a) && number(&b) && number(&c)) {
    fault.kind = Fault::kAnswer;
    fault.procedure = static_cast<uint32_t>(a);
    fault.err_no = static_cast<int>(b);
    fault.return_code = static_cast<int>(c);
  } else if (word == "answer-mailbox" && in >> word && number(&b)) {
    // The successful read guarantees a non-empty extension, which is what marks the fault as a
    // mailbox's in TakeEffects.
    fault.kind = Fault::kAnswer;
    fault.extension = word;
    fault.err_no = static_cast<int>(b);
    fault.return_code = -1;
  } else if (word == "delay" && number(&a) && number(&b)) {
    fault.kind = Fault::kDelay;
    fault.procedure = static_cast<uint32_t>(a);
    fault.delay_ms = b;
  } else if (word == "short" && number(&a)) {
    fault.kind = Fault::kShort;
    fault.procedure = static_cast<uint32_t>(a);
  } else if (word == "drop") {
    // Without a number, "drop" acts at once on the open connections instead of queuing a fault.
    // They are shut down rather than closed, because each worker still owns its descriptor and
    // closes it on the way out.
    if (!number(&a)) {
      std::lock_guard<std::mutex> hold(lock_);
      // Only the program's connections; the control connection stays.
      for (int fd : rpc_fds_) net::ShutdownDescriptor(fd);
      return "ok";
    }
    fault.kind = Fault::kDrop;
    fault.procedure = static_cast<uint32_t>(a);
  } else if (word == "drop-answer" && number(&a)) {
    fault.kind = Fault::kDropAnswer;
    fault.procedure = static_cast<uint32_t>(a);
  } else if ((word == "refuse" || word == "accept") && number(&a)) {
    std::lock_guard<std::mutex> hold(lock_);
    if (word == "refuse") {
      // Each command also removes the version from the other set, so the latest one decides.
      refused_versions_.insert(static_cast<uint32_t>(a));
      accepted_versions_.erase(static_cast<uint32_t>(a));
    } else {
      refused_versions_.erase(static_cast<uint32_t>(a));
      accepted_versions_.insert(static_cast<uint32_t>(a));
    }
    return "ok";
  } else if (word == "refuse-connections" && number(&a) && a >= 0) {
    std::lock_guard<std::mutex> hold(lock_);
    // Each use sets a new end time, so "refuse-connections 0" lifts a refusal that is still
    // running.
    refuse_connections_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(a);
    return "ok";
  } else if (word == "connections-refused") {
    std::lock_guard<std::mutex> hold(lock_);
    return std::to_string(connections_refused_);
  } else if (word == "mapper" && in >> word && (word == "on" || word == "off")) {
    std::lock_guard<std::mutex> hold(lock_);
    mapper_knows_program_ = word == "on";
    return "ok";
  } else if (word == "listing" && in >> word && (word == "repeat" || word == "normal")) {
    std::lock_guard<std::mutex> hold(lock_);
    listing_repeats_ = word == "repeat";
    return "ok";
  } else if (word == "listing-short" && number(&a) && a >= 0) {
    // The second number is optional and counts as 0 when it is missing; a negative one is raised
    // to 0 below.
    if (!number(&b)) b = 0;
    std::lock_guard<std::mutex> hold(lock_);
    listing_page_cap_ = static_cast<int>(a);
    listing_pages_before_cap_ = static_cast<int>(std::max(0L, b));
    return "ok";
  } else if (word == "listing-end" && number(&a) && a >= 0) {
    std::lock_guard<std::mutex> hold(lock_);
    listing_end_after_ = static_cast<int>(a);
    return "ok";
  } else if (word == "islocal" && number(&a)) {
    std::lock_guard<std::mutex> hold(lock_);
    islocal_answer_ = static_cast<int>(a);
    return "ok";
  } else if (word == "recvbytes" && number(&a)) {
    std::lock_guard<std::mutex> hold(lock_);
    // A separate flag marks the override, so any number, 0 included, can be forced.
    recv_bytes_forced_ = true;
    recv_bytes_override_ = static_cast<int>(a);
    return "ok";
  } else if (word == "clear") {
    // Takes back the scripted faults and switches listed here; sessions, counters and noted
    // requests stay as they are.
    std::lock_guard<std::mutex> hold(lock_);
    faults_.clear();
    recv_bytes_forced_ = false;
    refused_versions_.clear();
    accepted_versions_.clear();
    mapper_knows_program_ = true;
    listing_repeats_ = false;
    listing_page_cap_ = -1;
    listing_pages_before_cap_ = 0;
    listing_end_after_ = -1;
    refuse_connections_until_ = {};
    return "ok";
  } else if (word == "sessions") {
    // SessionCount takes lock_ itself, as do the getters in the next two branches, so none of them
    // may be called with it held.
    return std::to_string(SessionCount());
  } else if (word == "connections") {
    return std::to_string(ConnectionPeerPorts().size());
  } else if (word == "requests") {
    return std::to_string(Requests().size());
  } else if (word == "refused") {
    std::lock_guard<std::mutex> hold(lock_);
    // Counts calls that met a scripted answer, not refused versions or refused connections.
    return std::to_string(refused_);
  } else if (std::string reply; EventCommand(word, in, &reply)) {
    return reply;
  } else if (word == "quit") {
    std::lock_guard<std::mutex> hold(lock_);
    // Only raises a flag, which the owner reads through QuitRequested; the server goes on serving
    // until Stop is called.
    quit_ = true;
    return "bye";
  } else {
    return "error: unknown or incomplete command: " + line;
  }
  // Only the fault branches get here. Each has read its own operands, so the next number on the
  // line, if there is one, is the count.
  fault.remaining = count();
  std::lock_guard<std::mutex> hold(lock_);
  faults_.push_back(fault);
  return "ok";
}

std::vector<std::string> VoicemailServer::Journal() {
  std::lock_guard<std::mutex> hold(lock_);
  return journal_;
}

std::vector<Request> VoicemailServer::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::vector<int> VoicemailServer::ConnectionPeerPorts() {
  std::lock_guard<std::mutex> hold(lock_);
  return peer_ports_;
}

int VoicemailServer::SessionCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(sessions_.size());
}

int VoicemailServer::OpenConnections() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(rpc_fds_.size());
}

int VoicemailServer::MapperLookups() {
  std::lock_guard<std::mutex> hold(lock_);
  return mapper_lookups_;
}

bool VoicemailServer::QuitRequested() {
  std::lock_guard<std::mutex> hold(lock_);
  return quit_;
}

}  // namespace nim::vmsim
