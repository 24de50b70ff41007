#pragma once
// The logic of the RIRuriz page, without widgets: the connection to one
// trigger agent, its trigger list and one trigger's details, Commit, Clear
// All (the agent service stopped, its database deleted, the service
// started), Startup, Set Default and Populate with its stored locations.
// The page's widget (CRIRurizDlg) shows the state kept here after every
// command and opens the dialogs through the ports.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin_interfaces.h"
#include "page_profile.h"
#include "ports.h"
#include "service/service_control.h"
#include "trigger_manager.h"
#include "trigger_status.h"

namespace nim::trigger {
class KwepConnection;
class Trigger;
}

namespace nim::varnel {

// The trigger agent as a service of this computer, and its database in the
// installation root.
constexpr const char* kAgentServiceName = "Zudovid URIR Idodi";
constexpr const char* kAgentDatabase = "db/db";
constexpr const char* kRIRurizSection = "RIRuriz";
constexpr const char* kTriggersSection = "Triggers";
constexpr int kPopulatePort = 31500;
constexpr const char* kNotThisComputer = "The agent service can only be controlled on the computer it runs on.";

// The values of "Connect To RIRuriz".
struct ConnectValues {
  std::string host;
  std::string user;
  std::string password;
  int port = kTriggerAgentPort;
  bool saveAsDefault = false;
};

// One location of the Populate list: an LDAP DN and its trigger type (1
// active, 0 passive).
struct PopulateLocationEntry {
  std::string node;
  int type = 1;
};

// The values of "Populate Triggers".
struct PopulateValues {
  std::string host;
  int port = kPopulatePort;
  bool saveAsDefault = false;
  std::vector<PopulateLocationEntry> locations;
};

// The eight rows of a trigger's details: description, location, action
// (host, name, port), scope and operation, "Unknown" for other values.
std::vector<std::pair<std::string, std::string>> TriggerDetailRows(const trigger::Trigger& trigger);

// The stored locations of section "Triggers": "Number" of them, read up to
// the first empty node.
std::vector<PopulateLocationEntry> ReadStoredLocations(PageProfile& profile);

// The two arrays of "Populate Triggers" and the list rows they show.
class PopulateLocations {
 public:
  explicit PopulateLocations(std::vector<PopulateLocationEntry> entries = {}) : entries_(std::move(entries)) {}
  void AddLocation(const std::string& node, int type);
  // Removes the row and answers the row to select next: the one above it,
  // or the first; -1 when none is left or the row did not exist.
  int RemoveLocation(int row);
  // False when i is past the end.
  bool GetLocation(int i, std::string* node, int* type) const;
  int Count() const { return static_cast<int>(entries_.size()); }
  const std::vector<PopulateLocationEntry>& entries() const { return entries_; }
  // "Active" or "Passive".
  static const char* TypeText(int type);

 private:
  std::vector<PopulateLocationEntry> entries_;
};

// What the page asks of its surroundings.
constexpr size_t kTriggerListingCap = 100000;

struct RIRurizPorts {
  UserPrompt* prompt = nullptr;
  Clock* clock = nullptr;
  PageProfile* profile = nullptr;
  service::ServiceControl* services = nullptr;
  TriggerProgress* progress = nullptr;
  // The installation root: the agent's database is "db/db" in it.
  std::string installationRoot;
  // The console's settings file, for the host of Set Default.
  std::string settingsPath;
  std::function<Nim::ConfigMgr_ptr()> configMgr;
  std::function<void(bool)> waitCursor;
  // "Connect To RIRuriz": false when cancelled.
  std::function<bool(ConnectValues&)> connectDialog;
  // "Populate Triggers": false when cancelled.
  std::function<bool(PopulateValues&)> populateDialog;
  // "RIRuriz StartUp Parameters" on the folder: true on OK.
  std::function<bool(const std::string&)> startupDialog;
  // The wait after each request to the service manager, and the steps of
  // the default trigger set.
  std::chrono::milliseconds serviceWait{2000};
  std::chrono::milliseconds stepWait{2000};
  // The agent port Set Default connects to (4100; tests give their
  // stand-in's).
  int defaultAgentPort = kTriggerAgentPort;
  // How long a connect and each reply of the agent may take.
  trigger::KwepBounds kwepBounds;
  // The most triggers the list takes from one listing: an agent that never
  // ends its listing is cut there.
  size_t listingCap = kTriggerListingCap;
  // The trigger listing runs on a thread of its own; this waits for it on
  // the window's thread, with the window's events handled and `status`
  // shown, until `finished` answers true, and answers false when the
  // operator stopped the listing first (Esc). Empty: the page waits
  // without handling events, and nothing stops the listing.
  std::function<bool(const std::string& status, const std::function<bool()>& finished)> waitListing;
};

// The state of the page's controls, as the widget shows it.
struct RIRurizView {
  std::vector<std::string> triggers;                         // the trigger list's names
  int selected = -1;                                         // the selected trigger row
  std::vector<std::pair<std::string, std::string>> details;  // property, value
  std::string status = "Not Connected";
  bool connected = false;  // Populate and Clear All enabled; "Reconnect"
};

class RIRurizPage {
 public:
  explicit RIRurizPage(RIRurizPorts ports);
  ~RIRurizPage();
  RIRurizPage(const RIRurizPage&) = delete;
  RIRurizPage& operator=(const RIRurizPage&) = delete;

  // Reads "Host", "User" and "Port" of the profile.
  void Open();

  void SetConnected(bool connected);
  // Lists the agent's triggers off the window's thread (see waitListing).
  // False when the listing failed (said, and the connection dropped) or was
  // stopped: the page is then not connected.
  bool RefreshTriggerList();
  // The selection of a trigger row: its details, after the local service
  // check.
  void ShowDetails(int row);
  bool IsAgentServiceRunning();
  bool ResetTriggerDatabase();
  void RestartAgentService();
  bool EnsureConnected();
  bool PopulateLocation(int i, const std::string& host, int port, int type, const std::string& dn);

  // The buttons.
  void OnConnect();
  void OnCommit();
  void OnClearAll();
  void OnStartup();
  void OnSetDefault();
  void OnPopulate();

  const RIRurizView& view() const { return view_; }
  bool hasConnection() const { return connection_ != nullptr; }
  bool changesPending() const { return changesPending_; }
  const std::string& agentHost() const { return agentHost_; }
  const std::string& user() const { return user_; }
  int agentPort() const { return agentPort_; }
  const std::string& populateHost() const { return populateHost_; }
  std::string DatabasePath() const;
  // Whether the agent's database is there; false, warning with the reason,
  // when that cannot be told (then neither answer is taken).
  bool DatabaseKnown(bool* there);

 private:
  PromptAnswer Ask(const std::string& text, PromptIcon icon = PromptIcon::kQuestion);
  void Warn(const std::string& text);
  void SaveConnectDefaults();
  // Makes a connection to the agent host and port and opens a transaction;
  // false, after a message, when it cannot be made.
  bool StartConnection();
  void DropConnection();
  // Runs a call into the trigger library: *ok tells whether it returned;
  // a failure is shown (CallTriggerAgent's text).
  void ReportFailure(const std::function<void()>& call, bool* ok);
  bool AgentServiceHere();
  void ClearLists();
  std::string ConnectedText() const;

  RIRurizPorts ports_;
  RIRurizView view_;
  // Shared with a running trigger listing, which closes it when the page
  // let go of it before the listing ended.
  std::shared_ptr<trigger::KwepConnection> connection_;
  std::string agentHost_;
  std::string user_;
  std::string password_;
  int agentPort_ = kTriggerAgentPort;
  std::string populateHost_;
  bool changesPending_ = false;
};

}  // namespace nim::varnel
