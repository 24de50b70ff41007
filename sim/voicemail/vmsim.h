#pragma once
// vmsim, a stand-in for the voice-mail messaging server: it serves the
// messaging RPC program over TCP in one of the server generations, answers
// port-mapper look-ups itself (or registers with a running rpcbind), keeps
// sessions and access keys, decrypts the passwords it is sent, journals one
// line per decoded request and takes line commands that inject faults.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "messaging/protocol/records.h"
#include "ini/ini_document.h"
#include "thread/worker_thread.h"
#include "vmsim_mailbox.h"
#include "vmsim_messages.h"
#include "vmsim_events.h"
#include "vmsim_delivery.h"

namespace nim::vmsim {

// The server generations: the program versions served and the connect
// answer's layout and minor version.
enum class Profile { kG1, kG2, kG4Short, kG43, kG44 };
bool ParseProfile(const std::string& text, Profile* profile);
const char* ProfileName(Profile profile);

// A subscriber of the directory. sub_type 1 is a local mailbox; 2 a remote
// subscriber known by number; 3 and 4 remote subscribers of another machine
// (ext on machine); 5 and 6 AMIS addresses (mailbox on machine_number).
struct Subscriber {
  int32_t sid = 0;
  int sub_type = 1;
  std::string extension;
  std::string msg_extension;
  std::string name;
  std::string ttname;
  std::string password;
  int cos = 0;
  int community = 0;
  char voice_name = 0;
  std::string number;
  std::string address;
  std::string machine;
  std::string machine_number;
  std::string mailbox;
};

struct DistributionList {
  int32_t owner = 0;  // the subscriber whose list it is; 0 for lists made by an administrator
  std::string id;
  int privacy = 1;
  std::string annotation;
  std::vector<int32_t> members;
};

// The administration and status data the stand-in keeps, in the newest
// layouts; each profile is answered in its own layouts, made by dropping
// fields, and older updates are applied by name.
struct AdminState {
  API_TM clock{5, 4, 3, 12, 11, 126, 6, 345, 0};
  API_SYS_DATA system{};
  API_CLASS_OF_SVC_DATA cos[12]{};
  API_TRUSTED_SVR_DATA trusted{};  // the password in clear
  API_MAILBOX_STATUS mailbox{};
  API_USAGE_DATA usage{};
  API_OUTCALL_DATA outcall{};
  API_PORT_STATUS port{};
  int32_t reserve_space = 3600;
};

struct ServerOptions {
  Profile profile = Profile::kG44;
  int rpc_port = 0;      // 0: a free loopback port
  int mapper_port = -1;  // -1: no port mapper of its own; 0: a free port
  int control_port = -1; // -1: no control port; 0: a free port
  bool register_with_rpcbind = false;
  std::string seed_file;     // INI: [admin] login=password, [subscriber:EXT] ...
  std::string journal_file;  // also appended to, one line each
  std::string state_file;    // the subscriber table, rewritten on each change
};

// One decoded request as it came.
struct Request {
  uint32_t version = 0;
  uint32_t procedure = 0;
  std::vector<uint8_t> arguments;
};

class VoicemailServer {
 public:
  explicit VoicemailServer(ServerOptions options);
  ~VoicemailServer();
  VoicemailServer(const VoicemailServer&) = delete;
  VoicemailServer& operator=(const VoicemailServer&) = delete;

  // Reads the seed, listens on loopback and starts serving; false with the
  // reason when it cannot.
  bool Start(std::string* error);
  // Stops serving, unregisters from rpcbind and closes every connection.
  void Stop();

  int rpc_port() const { return rpc_port_; }
  int mapper_port() const { return mapper_port_; }
  int control_port() const { return control_port_; }

  // One control command, as the control port takes it; its reply line.
  //   answer PROC ERRNO RC [COUNT]   answer with this err_no and return code
  //   answer-mailbox EXT ERRNO [COUNT]   answer every request naming the
  //                                  mailbox number EXT (its add, its look-up)
  //                                  with this err_no and return code -1
  //   delay PROC MS [COUNT]          answer late
  //   drop [PROC [COUNT]]            drop every connection now, or on PROC
  //   short PROC [COUNT]             cut the reply one word short
  //   refuse VERSION | accept VERSION   refuse a version, or serve one more
  //   mapper on|off                  whether the port mapper maps the program
  //   islocal RC                     the local-server check's answer
  //   recvbytes N                    the byte count of every conversion block sent back
  //   clear                          forget every fault
  //   mailbox EXT COUNT              set the new messages and send a mailbox event
  //   subscriber add|change|delete EXT [NAME]   change a subscriber, with its event
  //   cos N                          change class of service N, with its event
  //   queue NAME ADDRESS [SUBJECT]   queue a message for the trusted server
  //   registrations | events         counts
  //   sessions | connections | requests   counts
  // A COUNT limits the fault to that many requests; without it, it stays.
  std::string Command(const std::string& line);

  std::vector<std::string> Journal();
  std::vector<Request> Requests();
  // The peer port of every connection accepted on the RPC port.
  std::vector<int> ConnectionPeerPorts();
  int SessionCount();
  // Connections to the program now open.
  int OpenConnections();
  int MapperLookups();
  // True once the control port was told "quit".
  bool QuitRequested();
  // Adds the subscriber; its id (a new one when sid is 0).
  int32_t AddSubscriber(const Subscriber& subscriber);
  void AddList(const DistributionList& list);
  std::vector<Subscriber> Subscribers();
  std::vector<DistributionList> Lists();
  AdminState Admin();
  void SetAdmin(const AdminState& state);
  // A subscriber's administration record (made from the directory on first
  // use); false for an unknown id.
  bool SubscriberAdmin(int32_t sid, API_SUBSCR_DATA* record);
  // The session table as the newest servers answer it.
  API_SESSIONS SessionTable();
  // A message the voice port can play and properties can be kept on.
  void AddMessage(int32_t msg_id, int32_t length);
  MessagingState Messaging();
  // The next answer of the procedure carries value in the named number
  // field, whatever the procedure made of it.
  void OverrideNextAnswer(uint32_t procedure, const std::string& field, int32_t value);
  // Event notification and trusted-server work (vmsim_events.cc).
  std::vector<EventRegistration> EventRegistrations();
  int EventDatagramsSent();
  void SetNewMessages(const std::string& extension, int32_t count);
  // Queues a message for the trusted server; its id.
  int32_t QueueMessage(const API_CDD_MESSAGE& message);
  std::vector<QueuedMessage> MessageQueue();
  // The mailbox a trusted-server session holds locked; empty when none.
  std::string LockedMailbox(int32_t access_key);
  // A message of the mailbox type, with its header and components.
  void AddMailboxMessage(int mailbox_type, const MailboxMessage& message);
  MailboxState Mailbox();
  // Uploads, deliveries and removals of messages (vmsim_delivery.cc).
  DeliveryState Delivery();

 private:
  struct Fault {
    enum Kind { kAnswer, kDelay, kDrop, kDropAnswer, kShort } kind = kAnswer;
    uint32_t procedure = 0;
    int err_no = 0;
    int return_code = 0;
    long delay_ms = 0;
    int remaining = -1;  // -1: no limit
    std::string extension;  // not empty: every request naming this mailbox number, whatever its procedure
  };
  struct Effects {
    bool answer = false;
    int err_no = 0;
    int return_code = 0;
    long delay_ms = 0;
    bool drop = false;
    bool drop_answer = false;  // served, then dropped instead of answered
    bool cut_short = false;
  };
  bool ReadSeed(std::string* error);
  // The [message:ID] sections of the seed (length=).
  void ReadMessageSeed(const ini::IniDocument& doc);
  void AcceptLoop(int listener, int which);
  void ServeRpc(int fd);
  void ServeMapper(int fd);
  void ServeControl(int fd);
  // The faults a request meets; `named` gives the mailbox number it names.
  Effects TakeEffects(uint32_t procedure, const std::function<std::string()>& named);
  void Record(const std::string& line);
  // The reply body for a decoded call; false when the procedure is not
  // served (PROC_UNAVAIL).
  bool Dispatch(uint32_t version, uint32_t procedure, const std::vector<uint8_t>& arguments,
                std::vector<uint8_t>* result, bool* garbage);

  // The procedures of the subscriber directory and the lists; false when
  // the procedure is not one of them. Runs with lock_ held.
  bool ServeDirectory(uint32_t procedure, int generation, void* request, void* response);
  // Format conversion on the server (procedures 74, 58 and 59); false
  // when the procedure is not one of them. Runs with lock_ held.
  bool ServeConversion(uint32_t procedure, void* request, void* response);
  // The administration, status and subscriber-login procedures; false when
  // the procedure is not one of them. Runs with lock_ held.
  bool ServeAdmin(uint32_t procedure, int generation, void* request, void* response);
  // The voice port, greetings, names, message writes and properties; false
  // when the procedure is not one of them. Runs with lock_ held.
  bool ServeMessaging(uint32_t procedure, int generation, void* request, void* response);
  // Message headers and components (procedures 26, 27, 60, 73 and 81);
  // false when the procedure is not one of them. Runs with lock_ held.
  bool ServeMailbox(uint32_t procedure, int generation, void* request, void* response);
  MailboxMessage* FindMailboxMessage(int32_t msg_id);
  // Component uploads, message delivery and removal, call-answer logins
  // and deliveries (procedures 17, 19, 20, 44, 82, and 68 from "CA");
  // false when the procedure is not one of them. Runs with lock_ held.
  bool ServeDelivery(uint32_t procedure, int generation, void* request, void* response);
  void StoreDelivered(DeliveredMessage message, const ComposedMessage& composed, bool file_cabinet);
  void ApplyAnswerOverrides(uint32_t procedure, const vomax::RecordDescriptor* descriptor, void* response);
  // Event registration, event tags, new-message counts, client types and
  // the trusted-server procedures (9, 64 to 72, 86, 95); false when the
  // procedure is not one of them. Runs with lock_ held.
  bool ServeEvents(uint32_t procedure, void* request, void* response);
  // The rules on subscribers the procedures above leave to the server
  // (unique user names, the end of the mailbox listing); true when the
  // request was refused here (vmsim_subscriber_rules.cc).
  bool ServeSubscriberRules(uint32_t procedure, void* request, void* response);
  // Whether another local mailbox than `except` has the user name (any case).
  bool NameTaken(const std::string& name, int32_t except) const;
  // Whether a local mailbox other than `except` has the extension.
  bool ExtensionTaken(const std::string& extension, int32_t except) const;
  // The control commands of events and the trusted-server queue; false
  // when the word is not one of them.
  bool EventCommand(const std::string& word, std::istream& in, std::string* reply);
  // The administration events of a change made by the session `key` (0: a
  // control command), sent to every registration that watches it; change
  // 1 new mailbox, 2 removed, 3 changed. Run with lock_ held.
  void NoteSubscriberChange(int32_t key, const Subscriber& subscriber, int32_t change_type);
  void NoteCosChange(int32_t key, int32_t cos);
  // Rewrites the state file (when one is named) with the subscriber table,
  // one subscriber a line: EXTENSION, sid=, name=. lock_ held.
  void WriteState();
  // A mailbox event with the mailbox's new-message count. lock_ held.
  void NoteNewMessages(const std::string& extension);
  // A session ended: its registrations, tag, lock and trusted login go.
  void ForgetSessionEvents(int32_t key);
  API_SUBSCR_DATA* SubscriberRecord(int32_t sid);
  void FillSessionTable(API_SESSIONS* table);
  bool KeyAccepted(int32_t key, bool zero_allowed) const;
  Subscriber* FindSubscriber(int32_t sid);
  DistributionList* FindList(int32_t owner, const std::string& id);

  ServerOptions options_;
  int rpc_listener_ = -1, mapper_listener_ = -1, control_listener_ = -1;
  int rpc_port_ = 0, mapper_port_ = 0, control_port_ = 0;
  bool registered_ = false;

  std::mutex lock_;  // guards everything below
  std::vector<Fault> faults_;
  // Requests answered with a scripted error ("answer", "answer-mailbox")
  // since the start, so that a test holds a fault until it was met.
  long refused_ = 0;
  std::set<uint32_t> refused_versions_;
  std::set<uint32_t> accepted_versions_;
  bool mapper_knows_program_ = true;
  // The mailbox listing answers its first page whatever the start asked.
  bool listing_repeats_ = false;
  // The next listing page holds at most this many mailboxes (-1: a full page).
  int listing_page_cap_ = -1;
  // Full pages answered before the cap holds.
  int listing_pages_before_cap_ = 0;
  // The next listing ends after this many mailboxes (-1: at its end).
  int listing_end_after_ = -1;
  int islocal_answer_ = 0;
  // Until then a new connection to the program's or the mapper's port is
  // reset as soon as it is taken, as a server that is down refuses it.
  std::chrono::steady_clock::time_point refuse_connections_until_{};
  long connections_refused_ = 0;
  std::vector<std::string> journal_;
  std::vector<Request> requests_;
  std::vector<int> peer_ports_;
  std::set<int> open_fds_;  // every connection, for the stop
  std::set<int> rpc_fds_;   // the program's connections
  std::map<std::string, std::string> admins_;  // login id -> password
  std::set<int32_t> sessions_;
  int mapper_lookups_ = 0;
  bool quit_ = false;
  int32_t next_key_ = 1001;
  int32_t next_sid_ = 1;
  std::vector<Subscriber> subscribers_;
  std::vector<DistributionList> lists_;
  // Per access key: the source sent so far, and the converted result.
  std::map<int32_t, std::vector<uint8_t>> uploads_;
  std::map<int32_t, std::vector<uint8_t>> conversions_;
  bool recv_bytes_forced_ = false;  // else the true count goes out
  int recv_bytes_override_ = 0;
  AdminState admin_;
  std::map<int32_t, API_SUBSCR_DATA> subscriber_admin_;
  std::map<int32_t, std::string> emails_;
  std::map<int32_t, int32_t> session_subscriber_;  // access key -> subscriber id of a subscriber login
  MessagingState messaging_;
  EventState events_;
  MailboxState mailbox_;
  DeliveryState delivery_;

  thread::WorkerGroup workers_;
};

}  // namespace nim::vmsim
