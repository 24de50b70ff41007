/*
 * Runs the trigger agent page: it connects to an agent, lists its triggers, shows the details of
 * one, and replaces the agent's trigger database with default or chosen sets. One shared
 * connection carries listing, details and commit; the page drops it after a failed listing, fetch
 * or commit, and the next connect starts a new one. Listing runs on a detached thread and a
 * details fetch through RemoteCall, so each holds its own share of the connection and may outlive
 * the page's wait. Replacing the database goes in a fixed order: stop the service, delete the
 * file, start the service, connect, send the triggers, commit. The stored host, user, port and
 * locations live in the profile; the password is not written there.
 */
#include "riruriz_page.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "default_trigger_set.h"
#include "kwep_config.h"
#include "net/local_host.h"
#include "remote_call.h"
#include "trigger/authorization.h"
#include "trigger/kwep_connection.h"
#include "trigger/trigger.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

namespace {

constexpr const char* kReplaceDatabase =
    "You already have ZQM Triggers configured. Do you want to replace the existing Trigger database? ";
// Each entry ends in a comma because OnSetDefault appends the directory root directly: with the
// root "o=example" the first becomes "ou=Gateway Users,o=example".
constexpr const char* kDefaultLocations[] = {"ou=Gateway Users,", "ou=KORVATH Servers,", "ou=Messaging Servers,",
                                             "ou=Tessaline Msg Servers,"};

// Profile keys count from 0, so two stored locations use Trigger0Node, Trigger1Node and the
// matching Type keys, with "Number" holding 2.
std::string NodeKey(int i) { return "Trigger" + std::to_string(i) + "Node"; }
std::string TypeKey(int i) { return "Trigger" + std::to_string(i) + "Type"; }

const char* ScopeText(int scope) {
  switch (scope) {
    case trigger::SCOPE_SUBTREE: return "ScopeSubtree";
    case trigger::SCOPE_ONE_LEVEL: return "ScopeOneLevel";
    case trigger::SCOPE_BASE: return "ScopeBase";
    case trigger::SCOPE_TYPE: return "ScopeType";
    default: return "Unknown";
  }
}

const char* OperationText(int operation) {
  switch (operation) {
    case trigger::OP_ADD: return "Add";
    case trigger::OP_DELETE: return "Delete";
    case trigger::OP_MODIFY: return "Modify";
    case trigger::OP_MODRDN: return "Modify Rdn";
    case trigger::OP_SEARCH: return "Search";
    default: return "Unknown";
  }
}

}  // namespace

// The "Action" row has no value of its own: it heads the three rows below it, whose names are
// indented by four blanks.
std::vector<std::pair<std::string, std::string>> TriggerDetailRows(const trigger::Trigger& t) {
  return {
      {"Description", t.description},
      {"Location", t.dn},
      {"Action", ""},
      {"    IP", t.action.host},
      {"    Type", t.action.name},
      {"    Port", std::to_string(t.action.port)},
      {"Scope", ScopeText(t.scope)},
      {"Operation", OperationText(t.operation)},
  };
}

// Gives the unbroken run of locations from index 0. "Number" is only an upper limit: with Number 3
// and no Trigger1Node, the result is the single entry 0, even if Trigger2Node is stored. A
// location without a stored type gets 1, which TypeText shows as "Active".
std::vector<PopulateLocationEntry> ReadStoredLocations(PageProfile& profile) {
  std::vector<PopulateLocationEntry> entries;
  const int number = profile.GetProfileInt(kTriggersSection, "Number", 0);
  for (int i = 0; i < number; ++i) {
    PopulateLocationEntry entry;
    entry.node = profile.GetProfileString(kTriggersSection, NodeKey(i), "");
    if (entry.node.empty()) break;
    entry.type = profile.GetProfileInt(kTriggersSection, TypeKey(i), 1);
    entries.push_back(entry);
  }
  return entries;
}

void PopulateLocations::AddLocation(const std::string& node, int type) { entries_.push_back({node, type}); }

// Returns the row to select next, or -1 when the list is now empty or the row was out of range and
// nothing was removed. Removing row 2 of four gives 1; removing row 0 of four gives 0, the entry
// that moved up.
int PopulateLocations::RemoveLocation(int row) {
  if (row < 0 || row >= Count()) return -1;
  entries_.erase(entries_.begin() + row);
  if (entries_.empty()) return -1;
  return row > 0 ? row - 1 : 0;
}

// On false, node and type keep whatever the caller put in them.
bool PopulateLocations::GetLocation(int i, std::string* node, int* type) const {
  if (i < 0 || i >= Count()) return false;
  *node = entries_[static_cast<size_t>(i)].node;
  *type = entries_[static_cast<size_t>(i)].type;
  return true;
}

const char* PopulateLocations::TypeText(int type) { return type == 1 ? "Active" : "Passive"; }


// Makes no connection and reads no profile; Open fills the fields from the profile.
RIRurizPage::RIRurizPage(RIRurizPorts ports) : ports_(std::move(ports)) {}

// Closes the page's connection. A listing or fetch still running holds its own share, so the
// object itself lives until that thread lets go.
RIRurizPage::~RIRurizPage() { DropConnection(); }

// Loads the values saved by SaveConnectDefaults without connecting. The password is not among
// them, so it starts empty, and EnsureConnected then asks for it.
void RIRurizPage::Open() {
  agentHost_ = ports_.profile->GetProfileString(kRIRurizSection, "Host", "");
  user_ = ports_.profile->GetProfileString(kRIRurizSection, "User", "");
  agentPort_ = ports_.profile->GetProfileInt(kRIRurizSection, "Port", kTriggerAgentPort);
  password_.clear();
  populateHost_ = agentHost_;
}

PromptAnswer RIRurizPage::Ask(const std::string& text, PromptIcon icon) {
  return ports_.prompt->Show(text, "", PromptButtons::kYesNo, icon);
}

void RIRurizPage::Warn(const std::string& text) {
  ports_.prompt->Show(text, "", PromptButtons::kOk, PromptIcon::kWarning);
}

std::string RIRurizPage::DatabasePath() const {
  return ports_.installationRoot.empty() ? kAgentDatabase : ports_.installationRoot + "/" + kAgentDatabase;
}

// Separates "not there" from "cannot be told": a missing file gives false in `there` with no
// error, while something like a folder that may not be read sets the error. Callers end their
// command on a false return, before anything is stopped or deleted.
bool RIRurizPage::DatabaseKnown(bool* there) {
  std::error_code error;
  *there = std::filesystem::exists(DatabasePath(), error);
  if (!error) return true;
  Warn("Whether the trigger database is there cannot be told (" + error.message() +
       "); nothing was changed. ** File path is : " + DatabasePath());
  return false;
}

std::string RIRurizPage::ConnectedText() const {
  return "Connected to RIRuriz at " + agentHost_ + ":" + std::to_string(agentPort_) + " as " + user_;
}

// Changes only what the view shows. It neither opens nor closes the connection, and on true the
// caller sets the status text itself.
void RIRurizPage::SetConnected(bool connected) {
  view_.connected = connected;
  if (!connected) view_.status = "Not Connected";
}

void RIRurizPage::ClearLists() {
  view_.triggers.clear();
  view_.selected = -1;
  view_.details.clear();
}

// Closes the connection for everyone who shares it, then gives up the page's share. Where another
// thread may still be inside a call on it, the code resets connection_ instead and leaves the
// closing to others.
void RIRurizPage::DropConnection() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
}

void RIRurizPage::SaveConnectDefaults() {
  ports_.profile->WriteProfileString(kRIRurizSection, "Host", agentHost_);
  ports_.profile->WriteProfileString(kRIRurizSection, "User", user_);
  ports_.profile->WriteProfileInt(kRIRurizSection, "Port", agentPort_);
}

// Runs the call through CallTriggerAgent and shows the failure text before returning, so callers
// need only act on `ok` and add no message for the same failure.
void RIRurizPage::ReportFailure(const std::function<void()>& call, bool* ok) {
  const TriggerCallResult result = CallTriggerAgent(call, agentHost_, agentPort_);
  if (!result.ok) Warn(result.text);
  *ok = result.ok;
}

// Opens a connection with the page's current host, port, user and password. Callers drop the old
// one first, and update the view themselves on success.
bool RIRurizPage::StartConnection() {
  bool ok = false;
  // A text of 255 characters passes and one of 256 is refused, the same limit as for the agent's
  // settings file.
  if (user_.size() > kKwepMaxText || password_.size() > kKwepMaxText) {
    Warn("The user and the password must each be shorter than 256 characters.");
    return false;
  }
  ReportFailure(
      [&] {
        const trigger::Authorization credentials(user_.c_str(), password_.c_str());
        auto connection = std::make_unique<trigger::KwepConnection>(agentHost_.c_str(), agentPort_, credentials,
                                                                   ports_.kwepBounds);
        connection->start();
        // Assigned only once start has returned, so a start that throws leaves connection_ as it
        // was and the half-made connection is destroyed here.
        connection_ = std::move(connection);
      },
      &ok);
  return ok;
}

namespace {

// One trigger listing, shared by the page and the thread that runs it.
struct TriggerListing {
  // Guards done, result, names and cut. The stop flag is atomic because the fetch loop reads it
  // without taking the lock.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  TriggerCallResult result;
  std::vector<std::string> names;
  std::string cut;
  // Set by the page when it stopped waiting; the thread then ends after
  // the fetch in progress and closes the connection.
  std::atomic<bool> stop{false};
};

// Gathers everything in local variables and hands it over under the lock at the end, so the page
// sees either no result or the complete one. The reference parameters refer to copies that
// std::thread keeps for the thread's lifetime, not to the page's fields.
void ListTriggers(const std::shared_ptr<TriggerListing>& listing,
                  const std::shared_ptr<trigger::KwepConnection>& connection, size_t cap, const std::string& host,
                  int port) {
  std::vector<std::string> names;
  // The agent decides how long its listing runs: a name it lists a second
  // time, or more names than the cap, end it.
  std::set<std::string> seen;
  std::string cut;
  TriggerCallResult result;
  try {
    result = CallTriggerAgent(
        [&] {
          std::unique_ptr<trigger::Trigger> next(connection->fetchAllTriggers());
          // A null trigger ends the listing. The stop flag is looked at between fetches, so a stop
          // takes effect only when the fetch in progress returns.
          while (next && !listing->stop.load()) {
            // For the names A, B, A the list is A, B and the message names A. This test comes
            // before the cap, so with a cap of 2 the same names give this message and not the one
            // about the cap.
            if (!seen.insert(next->name).second) {
              cut = "The agent listed the trigger \"" + next->name + "\" a second time; the list ends before it.";
              break;
            }
            // Tested with a further trigger already in hand: with a cap of 100, exactly 100
            // triggers give no message, and the 101st ends the list with one.
            if (names.size() >= cap) {
              cut = "The agent lists more than " + std::to_string(cap) + " triggers; the list shows the first " +
                    std::to_string(cap) + ".";
              break;
            }
            names.push_back(next->name);
            next.reset(connection->fetchNext());
          }
        },
        host, port);
  } catch (...) {
    // An exception that left a detached thread's function would end the whole program, so whatever
    // gets past CallTriggerAgent becomes an ordinary failure result.
    result.ok = false;
    result.text = CommunicationFailureText(host, port);
  }
  std::lock_guard<std::mutex> hold(listing->lock);
  // The page sets stop under this same lock, and only while done is false. So either the page sees
  // done and keeps the connection, or this thread sees stop and closes it; the two cannot both
  // take it or both leave it.
  if (listing->stop.load()) connection->close();
  listing->result = std::move(result);
  listing->names = std::move(names);
  listing->cut = std::move(cut);
  listing->done = true;
  listing->ended.notify_all();
}

}  // namespace

// Fills the view with the agent's trigger names. False means there was no connection, the operator
// stopped waiting, or the listing failed; in each case connection_ is empty afterwards. A list cut
// short by a repeated name or the cap still counts as success.
bool RIRurizPage::RefreshTriggerList() {
  if (!connection_) return false;
  ClearLists();
  auto listing = std::make_shared<TriggerListing>();
  // The thread holds what it uses: the page may stop waiting and go on, or
  // go, while a fetch is still out (each bounded by the reply bound).
  std::thread(ListTriggers, listing, connection_, ports_.listingCap, agentHost_, agentPort_).detach();
  // Captures the shared listing by value, so the test stays valid wherever waitListing keeps it.
  // It takes the lock itself and must not be called with the lock held.
  auto finished = [listing] {
    std::lock_guard<std::mutex> hold(listing->lock);
    return listing->done;
  };
  bool completed = false;
  if (ports_.waitListing) {
    completed = ports_.waitListing("Listing the triggers of RIRuriz at " + agentHost_ + ":" +
                                       std::to_string(agentPort_) + "... (Esc stops)",
                                   finished);
  } else {
    std::unique_lock<std::mutex> hold(listing->lock);
    // The condition is tested before sleeping, so a thread that finished before this wait began is
    // not missed. Without waitListing the operator has no way to stop here.
    listing->ended.wait(hold, [&] { return listing->done; });
    completed = true;
  }
  {
    std::lock_guard<std::mutex> hold(listing->lock);
    // The listing may end just as the operator gives up. Testing done again under the lock means a
    // finished list is used rather than thrown away.
    if (!completed && !listing->done) {
      // Stopped: the thread closes the connection once its fetch returns.
      listing->stop = true;
      connection_.reset();
      SetConnected(false);
      return false;
    }
  }
  // Once done is set the thread writes nothing more to the listing, so the results are read and
  // moved from here on without the lock.
  if (!listing->result.ok) {
    Warn(listing->result.text);
    // The connection is no longer in step with the agent.
    DropConnection();
    SetConnected(false);
    return false;
  }
  if (!listing->cut.empty()) Warn(listing->cut);
  view_.triggers = std::move(listing->names);
  // Selecting the first row shows its details, as a click on it would.
  if (!view_.triggers.empty()) ShowDetails(0);
  return true;
}

// Looks at agentHost_ only, so a caller that means another agent must put that host there first,
// as OnSetDefault does.
bool RIRurizPage::AgentServiceHere() {
  if (net::IsThisComputer(agentHost_)) return true;
  Warn(kNotThisComputer);
  return false;
}

bool RIRurizPage::IsAgentServiceRunning() {
  return ports_.services->Query(kAgentServiceName).status == service::ServiceStatus::kAccepted;
}

// Selects the row and fetches its trigger, connecting first if needed. The selection moves and the
// old details go even when nothing can be fetched, so the details shown are never those of another
// row.
void RIRurizPage::ShowDetails(int row) {
  if (row < 0 || row >= static_cast<int>(view_.triggers.size())) return;
  view_.selected = row;
  view_.details.clear();
  // A connection dropped after a fetch that failed or was given up is made
  // again for the click, with the values of the last Connect; not while
  // changes the dropped one held are listed, which only Reconnect clears.
  if (!connection_ && (changesPending_ || agentHost_.empty())) return;
  // The fetch (and the connect) run off the window's thread; they own what
  // they use, so that they may run on after the operator stopped waiting.
  struct Fetched {
    TriggerCallResult result;
    std::shared_ptr<trigger::KwepConnection> connection;
    std::shared_ptr<trigger::Trigger> trigger;
  };
  // Copies are taken on the calling thread and captured by value, so the work that may run on
  // reads none of the page's fields.
  const std::shared_ptr<trigger::KwepConnection> connection = connection_;
  const std::string name = view_.triggers[static_cast<size_t>(row)];
  const std::string host = agentHost_;
  const int port = agentPort_;
  const std::string user = user_;
  const std::string password = password_;
  const trigger::KwepBounds bounds = ports_.kwepBounds;
  Fetched fetched;
  try {
    fetched = RemoteCall<Fetched>("the trigger " + name, [connection, name, host, port, user, password, bounds] {
      Fetched answer;
      answer.connection = connection;
      answer.result = CallTriggerAgent(
          [&] {
            // Connecting happens inside the same guarded call as the fetch, so a failed connect is
            // reported like a failed fetch. answer.connection is set only after start has
            // returned.
            if (!answer.connection) {
              const trigger::Authorization credentials(user.c_str(), password.c_str());
              auto made = std::make_shared<trigger::KwepConnection>(host.c_str(), port, credentials, bounds);
              made->start();
              answer.connection = std::move(made);
            }
            answer.trigger.reset(answer.connection->fetchTrigger(name.c_str()));
          },
          host, port);
      return answer;
    });
  } catch (const CORBA::Exception&) {
    // Stopped waiting: the connection is no longer in step with the agent;
    // the fetch lets go of it when it returns. The next click connects again.
    connection_.reset();
    SetConnected(false);
    return;
  }
  if (!fetched.result.ok) {
    // A connection made by this call, whose fetch then failed, was never given to the page, so it
    // is closed here. The page's own is closed by DropConnection below.
    if (fetched.connection && fetched.connection != connection_) fetched.connection->close();
    // The local service says why an agent of this computer went; it says
    // nothing about an agent it does not run, nor about one that is there
    // but silent.
    if (!fetched.result.refused && !fetched.result.timedOut && net::IsThisComputer(agentHost_) &&
        !IsAgentServiceRunning()) {
      Warn("Lost connection to ZQM Agent. Check to make sure Zudovid URIR Idodi Service is running. If it is not "
           "running, restart it then \"Reconnect\"  to  ZQM Agent.");
      // With the list empty there is no row left to click. In the other branch the rows stay, so a
      // later click can try to connect again.
      ClearLists();
    } else {
      Warn(fetched.result.text);
    }
    // The connection is no longer in step with the agent.
    DropConnection();
    SetConnected(false);
    return;
  }
  // The page takes over the connection only after the fetch on it succeeded.
  if (!connection_) {
    connection_ = fetched.connection;
    SetConnected(true);
    view_.status = ConnectedText();
  }
  // The call can succeed and bring no trigger; the details then stay empty and the connection is
  // kept.
  if (!fetched.trigger) return;
  view_.details = TriggerDetailRows(*fetched.trigger);
}

// Replaces the connection with one made from the dialog's values. Any answer but yes to the
// warning about lost changes leaves the present connection as it is.
void RIRurizPage::OnConnect() {
  if (connection_) {
    if (changesPending_ && Ask("Changes will be lost! Proceed with reconnect?", PromptIcon::kWarning) !=
                               PromptAnswer::kYes)
      return;
    DropConnection();
  }
  ConnectValues values{agentHost_, user_, password_, agentPort_, false};
  // The dialog works on a copy, so cancelling keeps the page's host, user, password and port. The
  // old connection is already closed by then, hence the change to not connected.
  if (!ports_.connectDialog || !ports_.connectDialog(values)) {
    SetConnected(false);
    return;
  }
  agentHost_ = values.host;
  user_ = values.user;
  password_ = values.password;
  agentPort_ = values.port;
  if (values.saveAsDefault) SaveConnectDefaults();
  if (StartConnection() && RefreshTriggerList()) {
    SetConnected(true);
    view_.status = ConnectedText();
    return;
  }
  DropConnection();
  SetConnected(false);
}

// Commits, then starts again on a new connection with the same values; the one that carried the
// commit is closed whether it worked or not. Without a connection or pending changes it does
// nothing.
void RIRurizPage::OnCommit() {
  if (!connection_ || !changesPending_) return;
  WaitCursorScope wait(ports_.waitCursor);
  bool ok = false;
  ReportFailure([&] { connection_->commit(); }, &ok);
  DropConnection();
  if (!ok) {
    SetConnected(false);
    return;
  }
  if (!StartConnection()) {
    Warn("Couldn't restore connection with the server after commit");
    SetConnected(false);
  }
}

// Empties the agent's triggers by deleting its database file while the service is stopped. True
// means that the old file is gone, not that the service is up again: a start that is not accepted
// brings only a warning.
bool RIRurizPage::ResetTriggerDatabase() {
  if (!AgentServiceHere()) return false;
  WaitCursorScope wait(ports_.waitCursor);
  const std::string path = DatabasePath();
  const service::ServiceAnswer stop = ports_.services->Stop(kAgentServiceName);
  ports_.clock->Pause(ports_.serviceWait);
  // A failed stop matters only if the service still runs; one that was already stopped goes on to
  // the deletion. The pause above gives the service time to end before it is asked.
  if (stop.status == service::ServiceStatus::kFailed && IsAgentServiceRunning()) {
    Warn("The Zudovid URIR Idodi service could not be stopped. You must stop it manually and then delete the <ZQM "
         "install Directory>\\ZQM\\db\\db  (no extension ) file.  Then you must click \"Set Default\" button again.");
    return false;
  }
  // The agent went away with its connections.
  DropConnection();
  std::error_code removeError;
  // The call returns false without an error when the file does not exist, and that counts as a
  // failure too. On this path the service stays stopped, which is why the message tells the
  // operator to restart it.
  if (!std::filesystem::remove(path, removeError) || removeError) {
    SetConnected(false);
    Warn("Trigger database file  could not be deleted. Please delete it manually, restart Gateway Agent LDAP "
         "service, then click \"\"Set Default\"\" again. ** File path is : " +
         path);
    return false;
  }
  const service::ServiceAnswer start = ports_.services->Start(kAgentServiceName);
  ports_.clock->Pause(ports_.serviceWait);
  if (start.status != service::ServiceStatus::kAccepted)
    Warn("The Zudovid URIR Idodi service could not be started: " + start.detail);
  return true;
}

void RIRurizPage::OnClearAll() {
  if (Ask("Are you sure you want to remove ALL triggers?") != PromptAnswer::kYes) return;
  if (!ResetTriggerDatabase()) return;
  // Cleared only after the reset went through, so a refused or failed one leaves the rows in view.
  ClearLists();
  view_.connected = true;
  view_.status.clear();
}

// Stops and starts the service without touching its database, and does not connect again
// afterwards.
void RIRurizPage::RestartAgentService() {
  if (!AgentServiceHere()) return;
  WaitCursorScope wait(ports_.waitCursor);
  ClearLists();
  view_.status = "Restarting RIRuriz service. Please wait...";
  const service::ServiceAnswer stop = ports_.services->Stop(kAgentServiceName);
  ports_.clock->Pause(ports_.serviceWait);
  if (stop.status == service::ServiceStatus::kFailed && IsAgentServiceRunning()) {
    Warn("The Zudovid URIR Idodi service could not be restarted. It must be restarted manually for changes to take "
         "effect");
    return;
  }
  // Dropped only once the stop is taken as done; a service that would not stop returns above with
  // the page's connection untouched.
  DropConnection();
  SetConnected(false);
  const service::ServiceAnswer start = ports_.services->Start(kAgentServiceName);
  view_.status.clear();
  if (start.status != service::ServiceStatus::kAccepted)
    Warn("The Zudovid URIR Idodi service could not be started: " + start.detail);
}

// The service is restarted only when the dialog returns true; without a dialog nothing happens.
void RIRurizPage::OnStartup() {
  if (ports_.startupDialog && ports_.startupDialog(ports_.installationRoot)) RestartAgentService();
}

// Builds the default triggers for the host named in the settings file, then makes that agent the
// page's own and adds the default locations to the profile. Each step runs only if the one before
// it succeeded.
void RIRurizPage::OnSetDefault() {
  if (Ask("This button will configure and activate the default triggers using the PrimaryLDAP DSM configuration "
          "settings currently defined. Do you want to continue?") != PromptAnswer::kYes)
    return;
  DropConnection();
  const std::string iniHost = GetIniHost(ports_.settingsPath);
  bool there = false;
  if (!DatabaseKnown(&there)) return;
  if (there) {
    if (Ask(kReplaceDatabase) != PromptAnswer::kYes) return;
    // The database replaced is the one of the agent the triggers go to.
    const std::string pageHost = agentHost_;
    // ResetTriggerDatabase checks agentHost_ to decide whether the agent runs on this computer, so
    // the host from the settings stands in for the call. The page's host is put back before the
    // result is looked at, so a failed reset does not change it.
    agentHost_ = iniHost;
    const bool reset = ResetTriggerDatabase();
    agentHost_ = pageHost;
    if (!reset) return;
  }
  CAgentInfo record = DefaultAgentRecord();
  DefaultTriggerSetPorts ports{*ports_.prompt, *ports_.clock, *ports_.progress, ports_.defaultAgentPort,
                               ports_.stepWait};
  Nim::ConfigMgr_ptr configMgr = ports_.configMgr ? ports_.configMgr() : Nim::ConfigMgr::_nil();
  if (!RunDefaultTriggerSet(configMgr, ports, record, AgentHostSource::kIniHost, iniHost)) return;

  // The page takes the record's values only now that the default set went through; until here a
  // failure leaves its host, user, password and port as they were.
  agentHost_ = record.AgtHost;
  user_ = record.SuperUser;
  password_ = record.Password;
  agentPort_ = ports_.defaultAgentPort;
  if (!StartConnection() || !RefreshTriggerList()) {
    DropConnection();
    SetConnected(false);
    return;
  }
  SetConnected(true);
  SaveConnectDefaults();

  // The default locations not stored yet, after the stored ones.
  PageProfile& profile = *ports_.profile;
  // With Number 2 and one default location already stored, the other three become Trigger2 to
  // Trigger4 and Number becomes 5. The comparison is exact, so a node stored in other upper or
  // lower case counts as a different one and is added again.
  const int number = profile.GetProfileInt(kTriggersSection, "Number", 0);
  std::vector<std::string> stored;
  for (int i = 0; i < number; ++i) stored.push_back(profile.GetProfileString(kTriggersSection, NodeKey(i), ""));
  int written = 0;
  for (const char* location : kDefaultLocations) {
    const std::string node = location + record.Root;
    bool known = false;
    for (const std::string& s : stored) known = known || s == node;
    if (known) continue;
    profile.WriteProfileString(kTriggersSection, NodeKey(number + written), node);
    profile.WriteProfileInt(kTriggersSection, TypeKey(number + written), 1);
    ++written;
  }
  profile.WriteProfileInt(kTriggersSection, "Number", number + written);

  view_.status = ConnectedText();
  ports_.prompt->Show("Default Triggers succesfully created.", "Operation Sucessfull", PromptButtons::kOk,
                      PromptIcon::kInformation);
  view_.status.clear();
}

// Starts a new connection in every case, and asks for the values only when the password, host or
// user is empty. A cancelled dialog returns false with the page's values unchanged.
bool RIRurizPage::EnsureConnected() {
  DropConnection();
  if (password_.empty() || agentHost_.empty() || user_.empty()) {
    ConnectValues values{agentHost_, user_, password_, agentPort_, false};
    if (!ports_.connectDialog || !ports_.connectDialog(values)) return false;
    agentHost_ = values.host;
    user_ = values.user;
    password_ = values.password;
    agentPort_ = values.port;
    if (values.saveAsDefault) SaveConnectDefaults();
  }
  if (!StartConnection()) {
    SetConnected(false);
    return false;
  }
  return true;
}

// Sends the triggers of one location over the open connection without committing them; OnPopulate
// commits all locations together.
bool RIRurizPage::PopulateLocation(int i, const std::string& host, int port, int type, const std::string& dn) {
  if (!connection_) return false;
  bool ok = false;
  ReportFailure([&] { SendTriggerSet(*connection_, PopulateTriggerSet(i, host, port), host, type, dn); }, &ok);
  return ok;
}

// Replaces the agent's triggers with a set for each location chosen in the dialog. Nothing is
// touched until the dialog is accepted, and an existing database is reset before the new
// connection is made, because the reset ends the connections to the service.
void RIRurizPage::OnPopulate() {
  PopulateValues values;
  values.host = populateHost_;
  values.port = kPopulatePort;
  values.locations = ReadStoredLocations(*ports_.profile);
  if (!ports_.populateDialog || !ports_.populateDialog(values)) return;

  // Replacing the agent's triggers is the operator's choice, and a reset
  // that did not happen ends the command.
  bool there = false;
  if (!DatabaseKnown(&there)) return;
  if (there) {
    if (Ask(kReplaceDatabase) != PromptAnswer::kYes) return;
    if (!ResetTriggerDatabase()) return;
  }
  if (!EnsureConnected()) return;
  const PopulateLocations locations(values.locations);
  // Saved before anything is sent, so the locations are kept for the next time even if sending
  // fails.
  if (values.saveAsDefault) {
    for (int i = 0; i < locations.Count(); ++i) {
      std::string node;
      int type = 1;
      if (!locations.GetLocation(i, &node, &type)) {
        Warn("Error retrieving trigger info(" + std::to_string(i) + ")");
        return;
      }
      ports_.profile->WriteProfileString(kTriggersSection, NodeKey(i), node);
      ports_.profile->WriteProfileInt(kTriggersSection, TypeKey(i), type);
    }
    // Written last, and it hides leftovers: going from five locations to three leaves Trigger3 and
    // Trigger4 in the profile, but readers stop at Number.
    ports_.profile->WriteProfileInt(kTriggersSection, "Number", locations.Count());
  }
  // Offered as the host the next time the dialog opens; Open sets it back to the agent's host.
  populateHost_ = values.host;
  for (int i = 0; i < locations.Count(); ++i) {
    const PopulateLocationEntry& entry = locations.entries()[static_cast<size_t>(i)];
    if (!PopulateLocation(i, values.host, values.port, entry.type, entry.node)) {
      // Nothing was committed; the agent drops the open transaction with
      // the connection.
      DropConnection();
      SetConnected(false);
      return;
    }
  }
  // The listing decides whether the commit happens. When it is stopped or fails, connection_ is
  // empty, so OnCommit returns at once and the triggers just sent are not committed.
  if (RefreshTriggerList()) changesPending_ = true;
  OnCommit();
}

}  // namespace nim::varnel
