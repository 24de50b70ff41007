/*
 * Holds a table of named permissions and answers whether a command may run. DefineRights fills it
 * first, because ApplyRightLines can only change names that are already there; after that
 * CheckRight and IsAllowed read the flags. The two differ on a name the table lacks: CheckRight
 * lets the command through, IsAllowed answers false.
 */
#include "rights.h"

#include "text/ascii_case.h"

namespace nim::varnel {

CSecurityRights& CSecurityRights::Instance() {
  static CSecurityRights table;
  return table;
}

// Defining a name a second time replaces its entry and takes the flag back to false, so this
// belongs before ApplyRightLines.
void CSecurityRights::Define(const std::string& name, int controlId) { rights_[name] = RightInfo{name, controlId, false}; }

bool CSecurityRights::Lookup(const std::string& name, RightInfo* info) const {
  auto it = rights_.find(name);
  if (it == rights_.end()) return false;
  *info = it->second;
  return true;
}

void CSecurityRights::SetAllowed(const RightInfo& info) {
  auto it = rights_.find(info.name);
  // Only the flag is copied. The control number in `info` is ignored, which lets ApplyRightLines
  // pass -1 without losing the defined number.
  if (it != rights_.end()) it->second.allowed = info.allowed;
}

void CSecurityRights::Collect(const std::string& prefix, std::deque<RightInfo>* out) const {
  // The prefix "SE." picks SE.DEF.DEFINE but not SEC.ADDUSER, so the dot matters; an empty prefix
  // picks the whole table.
  for (const auto& [name, info] : rights_)
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size()) out->push_back(info);
}

void CSecurityRights::GetNames(std::vector<std::string>* names) const {
  for (const auto& entry : rights_) names->push_back(entry.first);
}

void DefineRights(CSecurityRights& table) {
  // Numbers repeat, for example 1174 for both GWTYPES.ELEMENT.ADD and CFG.SEC.ADD, so a right can
  // be found by its name only.
  static const struct {
    const char* name;
    int id;
  } kRights[] = {
      {"SE.LIFE.ACTIVATE", 1001},     {"SE.LIFE.SHUTDOWN", 1002},      {"SE.LIFE.REINIT", 1003},
      {"SE.DEF.DEFINE", 1004},        {"SE.DEF.MODIFY", 1031},         {"SE.DEF.REMOVE", 1005},
      {"DSM.DEF.DEFINE", 1018},       {"DSM.DEF.MODIFY", 1007},        {"DSM.DEF.REMOVE", 1006},
      {"DSM.LIFE.ACTIVATE", 1013},    {"DSM.LIFE.ATTACH", 1022},       {"DSM.LIFE.SYNC", 1008},
      {"DSM.LIFE.RUN", 1016},         {"DSM.LIFE.RUNALL", 1019},       {"DSM.WIZARD", 1176},
      {"DSM.LIFE.SHUTDOWN", 1014},    {"DSM.LIFE.DETACH", 1023},       {"DSM.LIFE.REINIT", 1017},
      {"MAPS.MAPPING.OPEN", 1080},    {"MAPS.MAPPING.SAVE", 1079},     {"MAPS.MAPPING.SAVEAS", 1081},
      {"GWTYPES.ADD", 1250},          {"GWTYPES.MODIFY", 1258},        {"GWTYPES.COPY", 1259},
      {"GWTYPES.DELETE", 1252},       {"GWTYPES.ELEMENT.ADD", 1174},   {"GWTYPES.ELEMENT.DELETE", 1175},
      {"CFG.DEF.ADD", 1042},          {"CFG.DEF.DEL", 1043},           {"CFG.DETAILS.SAVE", 1055},
      {"CFG.IMPORT", 1103},           {"CFG.EXPORT", 1104},            {"CFG.OK", 1},
      {"CFG.SEC.ADD", 1174},          {"CFG.SEC.MOD", 1278},           {"CFG.SEC.DEL", 1175},
      {"LOGS.PURGE", 1239},           {"LOGS.SETMAILTARGETS", 1228},   {"LOGS.MAILTARGETS.ADD", 1230},
      {"LOGS.MAILTARGETS.MODIFY", 1174}, {"LOGS.MAILTARGETS.DELETE", 1175}, {"REF.ADD", 1099},
      {"REF.MOD", 1100},              {"REF.DEL", 1101},               {"REF.LIST", 1016},
      {"SEC.ADDUSER", 1198},          {"SEC.DELUSER", 1199},           {"SEC.CHGPWD", 1202},
      {"SEC.ULIST", 1201},            {"SEC.PROFILE", 1197},           {"SCHED.EVENT.ADD", 1226},
      {"SCHED.GROUP.ADD", 1174},      {"SCHED.ITEM.ADD", 1175},        {"SCHED.NODE.DELETE", 1227},
      {"SCHED.SAVE", 1},              {"SCHED.SET", 1210},             {"SCHED.TREE", 1162},
      {"SCHED.GONOW", 1265},          {"SCHED.TOP", -1},               {"SEC.TOP", -1},
      {"REF.TOP", -1},
  };
  for (const auto& r : kRights) table.Define(r.name, r.id);
}

std::vector<std::string> ApplyRightLines(CSecurityRights& table, const std::vector<std::string>& lines) {
  std::vector<std::string> skipped;
  bool namedRunAll = false;
  bool namedWizard = false;
  for (const auto& line : lines) {
    // Split at the first '=': "A=B=1" names A with the value "B=1", which refuses.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      if (!line.empty()) skipped.push_back(line);
      continue;
    }
    RightInfo info;
    info.name = line.substr(0, eq);
    // Only the exact value "1" allows; "", "0", "11" and "1 " refuse.
    info.allowed = line.compare(eq + 1, std::string::npos, "1") == 0;
    table.SetAllowed(info);
    // These two tests ignore case but the table does not: "dsm.wizard=0" changes no entry, yet it
    // counts as naming the right and so holds back the default below.
    if (nim::text::IEquals(info.name, "DSM.LIFE.RUNALL")) namedRunAll = true;
    if (nim::text::IEquals(info.name, "DSM.WIZARD")) namedWizard = true;
  }
  if (!namedRunAll) table.SetAllowed(RightInfo{"DSM.LIFE.RUNALL", -1, true});
  if (!namedWizard) table.SetAllowed(RightInfo{"DSM.WIZARD", -1, true});
  return skipped;
}

std::string RefusedText(const std::string& name) {
  return "Your user profile does not allow this command (right " + name + ").";
}

bool CheckRight(const CSecurityRights* table, const std::string& name, UserPrompt& prompt) {
  // A right the table does not define is not checked, as ApplyRights leaves
  // its control alone; the program defines every right before the login.
  RightInfo info;
  // The order matters: the null test guards the lookup, and info.allowed means something only once
  // Lookup has filled `info`.
  if (!table || !table->Lookup(name, &info) || info.allowed) return true;
  prompt.Show(RefusedText(name), "Not Allowed", PromptButtons::kOk, PromptIcon::kWarning);
  return false;
}

bool IsAllowed(const CSecurityRights& table, const std::string& name) {
  RightInfo info;
  return table.Lookup(name, &info) && info.allowed;
}

}  // namespace nim::varnel
