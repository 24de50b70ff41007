// The settings file "tervak.ini" and the goals file "TERVAK.dat".

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "files/file_descriptor.h"
#include "files/file_system.h"
#include "files/record_log.h"
#include "files/regular_file.h"
#include "goals_file.h"
#include "ini/ini_file.h"
#include "tervak.h"

namespace nim::tervak {
namespace {

using Lock = std::recursive_timed_mutex;

constexpr const char* kSettingsFile = "tervak.ini";
constexpr const char* kGoalsFile = "TERVAK.dat";
constexpr long kDefaultInterval = 5;

}  // namespace

long LeadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
  }
  return negative ? -value : value;
}

bool ReadTervakIni(TERVAK& agent, long* interval) {
  std::string path = agent.options().root + "/" + kSettingsFile;
  nim::ini::IniDocument settings;
  if (nim::ini::LoadDocument(path, &settings) == nim::ini::ReadStatus::kError) {
    agent.LogMessage(2, "TERVAK: settings file could not be read, defaults used: " + path);
  }
  std::string enabled = "1";
  std::string interval_text = "5";
  settings.GetValue("TERVAK", "enabled", &enabled);
  settings.GetValue("TERVAK", "interval", &interval_text);
  if (enabled != "1") {
    agent.LogMessage(0, "TERVAK thread not enabled.");
    agent.Disable();
    return false;
  }
  agent.Print("TERVAK scanning interval: " + interval_text + " minutes.");
  long minutes = LeadingInteger(interval_text);
  if (minutes < 0) {
    agent.LogMessage(2, "TERVAK: negative scanning interval " + interval_text + ", 5 minutes used.");
    minutes = kDefaultInterval;
  }
  *interval = minutes;
  agent.LogMessage(0, "TERVAK thread initialized.");
  agent.Sleep(agent.options().timings.settings_pause);
  if (!agent.ReadGoals()) agent.LogMessage(2, "TERVAK recovery file [TERVAK.dat] not read.");
  return true;
}

// DSM goals are restored whether or not the sync-engine line applies: a
// goals file is the only record of them after the agent restarts. A file
// that cannot be read whole (none there, a folder in its place, a read
// error, empty, lines that are not records, a goal that is not one, a DSM
// no definition names) is named in the log and kept aside as it was; the
// goals it still holds are used, and the first scan takes the DSMs and the
// engine found up as meant to be up (GoalsFileDamaged), so that none is
// left unsupervised.
bool TERVAK::ReadGoals() {
  std::string path;
  {
    std::lock_guard<Lock> hold(persist_lock_);
    if (options_.root.empty()) return false;
    goals_path_ = options_.root + "/" + kGoalsFile;
    path = goals_path_;
  }
  if (!nim::files::PathExists(path)) {
    GoalsFileIsDamaged(path, "there is no such file", 0);
    return false;
  }
  std::string text;
  std::string error;
  try {
    if (!nim::files::ReadRegularFile(path, &text, &error)) {
      LogMessage(3, "TERVAK: unable to read goals file: " + error);
      GoalsFileIsDamaged(path, "it could not be read (" + error + ")", 0);
      return false;
    }
  } catch (...) {
    LogMessage(3, "TERVAK: unknown file reading exception");
    GoalsFileIsDamaged(path, "it could not be read", 0);
    return false;
  }
  if (text.empty()) {
    GoalsFileIsDamaged(path, "it is empty", 0);
    return false;
  }
  GoalsFileText goals = ParseGoalsText(text);
  std::string damage;
  if (goals.unreadable > 0) damage = std::to_string(goals.unreadable) + " line(s) are not goal records";

  if (goals.has_se && !goals.se.name.empty()) {
    Nim::SESeq_var defined;
    Nim::ConfigMgr_var config = ConfigMgrRef();
    Guarded(nullptr, "CORBA error trying to ListDefinedSE", "Unknown error trying to ListDefinedSE",
            [&] { defined = config->ListDefinedSE(); });
    bool found = false;
    for (CORBA::ULong i = 0; defined.operator->() != nullptr && i < defined->length(); ++i) {
      if (goals.se.name == defined[i].rtrName.in()) {
        SetSEGoalFromFile(goals.se.name, defined[i].configurationID.in(), goals.se.value == "1");
        found = true;
        break;
      }
    }
    if (!found) LogMessage(2, "TERVAK: sync engine of the goals file not defined: " + goals.se.name);
  }
  // The DSMs the definitions name, to tell a damaged name from a DSM.
  std::set<std::string> defined_dsms;
  bool definitions_read = false;
  {
    Nim::DSInfoSeq_var defined;
    Nim::ConfigMgr_var config = ConfigMgrRef();
    if (Guarded(nullptr, "CORBA error trying to ListDefinedDS", "Unknown error trying to ListDefinedDS",
                [&] { defined = config->ListDefinedDS(); }) &&
        defined.operator->() != nullptr) {
      definitions_read = true;
      for (CORBA::ULong i = 0; i < defined->length(); ++i) defined_dsms.insert(defined[i].dsmName.in());
    }
  }
  size_t bad_values = 0;
  std::string undefined;
  size_t used = 0;
  for (const GoalLine& dsm : goals.dsm) {
    Nim::DSMGoalState goal = Nim::DSM_NULL;
    if (!DSMGoalFromText(dsm.value, &goal)) {
      ++bad_values;
      continue;  // not a goal: it neither sets nor removes one
    }
    if (definitions_read && defined_dsms.count(dsm.name) == 0) {
      undefined += (undefined.empty() ? "" : ", ") + dsm.name;
    }
    SetDSMGoal(dsm.name, goal);
    ++used;
  }
  if (bad_values > 0) {
    damage += (damage.empty() ? "" : "; ") + std::to_string(bad_values) + " goal(s) are not goal texts";
  }
  if (!undefined.empty()) damage += (damage.empty() ? "" : "; ") + std::string("it names undefined DSMs: ") + undefined;
  if (!damage.empty()) GoalsFileIsDamaged(path, damage, used);
  return true;
}

void TERVAK::GoalsFileIsDamaged(const std::string& path, const std::string& what, size_t used) {
  std::string line = "TERVAK: the goals file " + path + " could not be read whole: " + what + "; " +
                     std::to_string(used) + " DSM goal(s) read from it are used";
  std::string error;
  std::vector<std::string> removed;
  if (!nim::files::PathExists(path)) {
    // Nothing to keep.
  } else if (!nim::files::IsRegularFile(path)) {
    line += "; it is not a file and is left as it is, so the goals cannot be saved until it is moved away";
  } else {
    const std::string aside = nim::files::KeepAside(path, &error, &removed);
    if (!aside.empty()) {
      line += "; the file as it was is kept as " + aside;
    } else {
      line += "; it could not be kept aside (" + error + ")";
    }
  }
  for (const std::string& gone : removed) line += "; the older copy " + gone + " was removed";
  line += ". The DSMs and the sync engine found up are taken as meant to be up.";
  Print(line);
  LogMessage(2, line);
  goals_damaged_.store(true);
}

void TERVAK::TakeFoundEngine(const Nim::SEInfo& active) {
  if (!goals_damaged_.load() || !enabled()) return;
  const std::string name = active.rtrName.in();
  std::lock_guard<Lock> hold(se_goal_lock_);
  if (!se_goal_.name.empty() || name.empty()) return;
  se_goal_ = SERecord{name, active.configurationID.in(), true};
  LogMessage(2, "TERVAK: the sync engine " + name + " runs and the goals file was damaged: it is meant to run.");
}

void TERVAK::TakeFoundDSMs(const Nim::DSInfoSeq& found) {
  if (!goals_damaged_.exchange(false)) return;
  for (CORBA::ULong i = 0; i < found.length(); ++i) {
    const std::string name = found[i].dsmName.in();
    if (found[i].state == Nim::null) continue;
    const Nim::DSMGoalState goal = StateToGoal(found[i].state);
    if (goal == Nim::DSM_NULL || GetDSMGoal(name) != Nim::DSM_NULL) continue;
    SetDSMGoal(name, goal);
    LogMessage(2, "TERVAK: " + name + " was found " + StateToText(found[i].state) +
                      " and the goals file was damaged: its goal is " + GoalToText(goal) + ".");
  }
}

// The file is written aside, flushed and renamed over the old one, so a
// crash or a busy lock never leaves it empty or cut short.
bool TERVAK::PersistGoals() {
  std::lock_guard<Lock> persist(persist_lock_);
  if (goals_path_.empty()) {
    LogMessage(3, "TERVAK: unable to persist goals: path problem.");
    return false;
  }
  // Until the DSMs found up are taken, the goals held are not all the goals
  // meant: written now, they would stand for the goals lost after the next
  // restart.
  if (goals_damaged_.load()) {
    LogMessage(2, "TERVAK: goals not saved: the goals file was not read whole and the DSMs found up are not yet "
                  "taken as goals.");
    return false;
  }
  std::string content;
  {
    std::unique_lock<Lock> hold(se_goal_lock_, std::defer_lock);
    if (!hold.try_lock_for(options_.timings.persist_lock_wait)) {
      LogMessage(3, "TERVAK: unable to persist goals: sync-engine goal busy.");
      return false;
    }
    if (!se_goal_.name.empty()) {
      if (IsWritableGoalName(se_goal_.name)) {
        content += FormatGoalLine("se", se_goal_.name, "1");
      } else {
        LogMessage(2, "TERVAK: sync-engine name not storable in the goals file: " + se_goal_.name);
      }
    }
  }
  {
    std::unique_lock<Lock> hold(goal_lock_, std::defer_lock);
    if (!hold.try_lock_for(options_.timings.persist_lock_wait)) {
      LogMessage(3, "TERVAK: unable to persist goals: DSM goals busy.");
      return false;
    }
    for (const auto& goal : dsm_goals_) {
      if (!IsWritableGoalName(goal.first)) {
        LogMessage(2, "TERVAK: DSM name not storable in the goals file: " + goal.first);
        continue;
      }
      content += FormatGoalLine("dsm", goal.first, GoalToText(goal.second));
    }
  }

  try {
    std::string aside = goals_path_ + ".new";
    int fd = nim::files::OpenForWriting(aside);
    if (fd < 0) {
      LogMessage(3, "TERVAK: unable to open goals file.");
      return false;
    }
    if (!nim::files::WriteAll(fd, content) || !nim::files::SyncFile(fd)) {
      std::string reason = std::strerror(errno);
      nim::files::CloseFile(fd);
      nim::files::RemoveFile(aside);
      LogMessage(3, "TERVAK: unable to persist goals: " + reason);
      return false;
    }
    nim::files::CloseFile(fd);
    if (options_.before_goals_rename) options_.before_goals_rename();
    if (!nim::files::RenameFile(aside, goals_path_)) {
      std::string reason = std::strerror(errno);
      nim::files::RemoveFile(aside);
      LogMessage(3, "TERVAK: unable to persist goals: " + reason);
      return false;
    }
    nim::files::SyncFolder(options_.root);
  } catch (...) {
    LogMessage(3, "TERVAK: unable to persist goals: file problem.");
    return false;
  }
  return true;
}

}  // namespace nim::tervak
