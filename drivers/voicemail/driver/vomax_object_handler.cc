/*
 * Builds a voice-mail object type from its configuration section and converts between subscriber
 * records and attribute nodes. The constructor reads the names, parses the extra entries into
 * entries_ with prototype_ as the register of names already used, and then opens the file of
 * refused moves if its path can be formed. RecordToNode writes a record's fields to a node and
 * finishes with ApplyEntries, which adds the configured attributes. NodeToUpdate goes the other
 * way: it starts from the current record, lays the request's attributes over it and hands out the
 * result only when every value fits.
 */
#include "driver/vomax_object_handler.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/vomax_messages.h"
#include "framework/ds_driver_base.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSProtocolException;
using nim::protocol::kNodeStatusOk;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

// A longer line is cut to this length, not refused; the parser then judges what is left.
constexpr size_t kEntryLineChars = 299;
// Numbering may have gaps of up to nine. After ExtraEntry3, ExtraEntry13 is still found, but if 4
// to 13 are all empty the scan ends and ExtraEntry14 is not read.
constexpr int kMissesEndingScan = 10;

// The text of a fixed-width field: up to its first NUL, or all of it.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // A field filled to its full width has no NUL, so building the string from the bare pointer
  // would read past its end.
  return std::string(field, strnlen(field, N));
}

// Present means the node holds the attribute, even with an empty value.
bool Lookup(CNode* node, const std::string& name, std::string* value) {
  // A null node counts as holding nothing, which lets callers pass a null request or source.
  if (node == nullptr) return false;
  int status = kNodeStatusOk;
  *value = node->GetValue(name, &status);
  return status == kNodeStatusOk;
}

// An absent attribute leaves the field alone, but one present with an empty value clears it, as "
// " does. ApplyNumber differs: there an empty value changes nothing.
template <size_t N>
bool ApplyText(CNode* request, const char* attribute, char (&field)[N], std::string* error) {
  std::string value;
  if (!Lookup(request, attribute, &value)) return true;
  if (value == " ") {
    std::memset(field, 0, N);
    return true;
  }
  // A value of exactly N characters is accepted and fills the field without a terminating NUL.
  if (value.size() > N) {
    *error = std::string("The value of ") + attribute + " is longer than " + std::to_string(N) + " characters";
    return false;
  }
  if (nim::text::ICompare(value, FieldText(field)) == 0) return true;
  // The whole width is zeroed first so that no tail of a longer old value survives: "99" written
  // over "12345" would otherwise read "99345".
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), value.size());
  return true;
}

template <typename T>
bool ApplyNumber(CNode* request, const char* attribute, T* field, long low, long high, std::string* error) {
  std::string value;
  if (!Lookup(request, attribute, &value) || value.empty()) return true;
  const size_t begin = value.find_first_not_of(" \t");
  const size_t end = value.find_last_not_of(" \t");
  // Trailing blanks must go because strtol would stop at them and the value would be refused. " 12
  // " becomes "12"; a value of blanks only becomes empty and is refused below, unlike a truly
  // empty one.
  const std::string digits = begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
  char* stop = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long number = digits.empty() ? 0 : std::strtol(digits.c_str(), &stop, 10);
  // The empty test must stay first: stop is still null in that case and may not be dereferenced.
  // With a high limit of 127, "12a" fails on the leftover letter and "128" on the range.
  if (digits.empty() || *stop != '\0' || errno == ERANGE || number < low || number > high) {
    *error = std::string("The value '") + value + "' of " + attribute + " is not a decimal number from " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  // The cast loses nothing as long as the caller's low and high lie within the range of T.
  if (number != static_cast<long>(*field)) *field = static_cast<T>(number);
  return true;
}

}  // namespace

VomaxObjectHandler::VomaxObjectHandler(nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                                       const std::string& section)
    : DSObjectHandler(owner, config, section), type_name_(section) {
  // The memory failure message below is passed by id without going through FormatText, so the
  // texts have to be registered beforehand.
  messages::RegisterDriverTexts();
  if (config != nullptr) {
    native_name_ = config->GetString(section.c_str(), "NativeName", "");
    key_ = config->GetString(section.c_str(), "Key", "");
  }
  // The non-throwing new gives a chance to log the failure before bad_alloc is thrown. The
  // prototype must exist before ReadEntries, which records names in it.
  prototype_.reset(new (std::nothrow) CNodeList(nullptr, type_name_, this, 0));
  if (!prototype_) {
    ConvertMessage(msg::MSG_ERROR, messages::IDS_MEMORY_FAILURE);
    throw std::bad_alloc();
  }
  if (config != nullptr) ReadEntries(config);
  // The refused moves are kept beside the host's synchronisation record.
  const char* data_folder = std::getenv("NIMBREL_DSM_DATA");
  const std::string dsm = owner != nullptr ? owner->ResolveVariable("DSID") : std::string();
  // Both parts become pieces of a file name. A slash could lead the path out of the data folder,
  // and an empty part would leave the name incomplete.
  const auto plain = [](const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos;
  };
  if (data_folder != nullptr && data_folder[0] != '\0' && plain(dsm) && plain(type_name_)) {
    // Folder "/data", DSID "D1" and type "T" give "/data/D1.T.moves".
    OpenMoves(std::string(data_folder) + "/" + dsm + "." + type_name_ + ".moves");
  }
}

VomaxObjectHandler::~VomaxObjectHandler() = default;

// Called during construction, so the exception leaves no handler behind. The text goes through
// "%s" because it can contain configuration text with percent signs.
void VomaxObjectHandler::FailDefinition(const std::string& text) {
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  throw DSProtocolException(DSE_INTERNAL, text.c_str());
}

void VomaxObjectHandler::ReadEntries(CWinConfigEx* config) {
  int misses = 0;
  for (int n = 1; misses < kMissesEndingScan; ++n) {
    std::string line = config->GetString(type_name_.c_str(), n, "ExtraEntry%d", "");
    if (line.size() > kEntryLineChars) line.resize(kEntryLineChars);
    if (line.empty()) {
      ++misses;
      continue;
    }
    misses = 0;
    auto entry = std::make_unique<EntryDefinition>();
    if (!ParseEntryLine(line.c_str(), entry.get())) {
      FailDefinition(messages::FormatText(messages::IDS_BAD_ENTRY, type_name_.c_str(), n));
    }
    std::string ignored;
    // The prototype holds every accepted name with an empty value, and Lookup counts that as
    // present, so a repeated name is caught here.
    if (Lookup(prototype_.get(), entry->name, &ignored)) {
      FailDefinition(messages::FormatText(messages::IDS_DUPLICATE_NAME, type_name_.c_str(), entry->name.c_str(),
                                          "ExtraEntry", n));
    }
    int status = kNodeStatusOk;
    prototype_->SetValue(entry->name.c_str(), "", &status);
    if (status != kNodeStatusOk) {
      // A name the node cannot hold as one attribute.
      FailDefinition(messages::FormatText(messages::IDS_BAD_ENTRY, type_name_.c_str(), n));
    }
    // Entries keep the order of their numbers, and ApplyEntries fills them in that order.
    entries_.push_back(std::move(entry));
  }
}

// Ignores the text, reports all of it as consumed and ends the reply at once.
size_t VomaxObjectHandler::OnReply(const char*, size_t length, bool& done) {
  done = true;
  return length;
}

std::string VomaxObjectHandler::GetName(int index) {
  if (index == 0) return type_name_;
  if (index == 1) return native_name_;
  return std::string();
}

std::string VomaxObjectHandler::GetKeyAttribute(int index) { return index == 0 ? key_ : std::string(); }

void VomaxObjectHandler::ApplyEntries(CNode* target, CNode* source) {
  if (target == nullptr) return;
  for (const auto& entry : entries_) {
    std::string value;
    // An empty value in source counts as found and hides the one in target. With "" in source and
    // "A" in target, an ordinary entry becomes "", and one that refuses empty values takes its
    // default, not "A".
    bool found = Lookup(source, entry->name, &value);
    if (!found) found = Lookup(target, entry->name, &value);
    if (!found || (value.empty() && entry->RefusesEmpty())) {
      const std::string& def = entry->default_value;
      if (def.empty()) {
        value.clear();
      } else if (def[0] == '%') {
        value = ResolveVariable(def);
      } else {
        value = def;
      }
    }
    // The default may be empty too, or resolve to nothing; the attribute then stays as target has
    // it.
    if (value.empty() && entry->RefusesEmpty()) continue;
    target->SetValue(entry->name, value);
  }
}

void VomaxObjectHandler::RecordToNode(int subscriberId, const API_SUBSCR_DATA& record, CNode* target, CNode* request) {
  if (target == nullptr) return;
  auto number = [](long n) { return std::to_string(n); };
  target->SetValue("solvySubscriberid", number(subscriberId));
  target->SetValue("solvyExtension", FieldText(record.ext));
  target->SetValue("solvySecondaryextension", FieldText(record.ext2));
  target->SetValue("solvyName", FieldText(record.username));
  // The cast makes the sign independent of the platform's char: a byte of 0xFF always gives "-1".
  // This matches the SCHAR_MIN to SCHAR_MAX range that NodeToUpdate accepts back.
  target->SetValue("solvyCos", number(static_cast<signed char>(record.class_svc)));
  target->SetValue("solvyCommunityid", number(static_cast<signed char>(record.community)));
  target->SetValue("solvyMiscellaneous", FieldText(record.misc));
  target->SetValue("solvyMiscellaneous2", FieldText(record.misc2));
  target->SetValue("solvyMiscellaneous3", FieldText(record.misc3));
  target->SetValue("solvyMiscellaneous4", FieldText(record.misc4));
  target->SetValue("solvyCoveringextension", FieldText(record.dest_ext));
  target->SetValue("solvyFaxautoprint", number(static_cast<signed char>(record.fax_auto_prt)));
  target->SetValue("solvyFaxautoprintnumber", FieldText(record.fax_prt_dial));
  target->SetValue("solvyFaxdeleteafterprint", number(static_cast<signed char>(record.fax_del_auto)));
  target->SetValue("solvySwitchnumber", number(record.sw_loc));
  // Runs last so that an entry named like a mapped attribute finds the record's value in target; a
  // value in the request still overrides it.
  ApplyEntries(target, request);
}

bool VomaxObjectHandler::NodeToUpdate(int subscriberId, API_ADMIN_SUB_DATA_UPDATE* update,
                                      const API_SUBSCR_DATA& record, CNode* request, bool withName, std::string* error) {
  std::string ignored;
  // Gives the helpers a string to write to when the caller wants no text.
  if (error == nullptr) error = &ignored;
  error->clear();
  // Work is done on a zeroed local copy, so *update stays untouched when a value is refused.
  API_ADMIN_SUB_DATA_UPDATE u{};
  u.sid = subscriberId;
  // Current values are copied first so that attributes missing from the request keep them. Each
  // length is the update field's width, so the record's field must be at least as wide.
  std::memcpy(u.ext, record.ext, sizeof u.ext);
  std::memcpy(u.ext2, record.ext2, sizeof u.ext2);
  std::memcpy(u.username, record.username, sizeof u.username);
  u.class_svc = record.class_svc;
  u.community = record.community;
  std::memcpy(u.misc, record.misc, sizeof u.misc);
  std::memcpy(u.misc2, record.misc2, sizeof u.misc2);
  std::memcpy(u.misc3, record.misc3, sizeof u.misc3);
  std::memcpy(u.misc4, record.misc4, sizeof u.misc4);
  std::memcpy(u.dest_ext, record.dest_ext, sizeof u.dest_ext);
  u.fax_auto_prt = record.fax_auto_prt;
  std::memcpy(u.fax_prt_dial, record.fax_prt_dial, sizeof u.fax_prt_dial);
  u.fax_del_auto = record.fax_del_auto;
  u.sw_loc = record.sw_loc;
  // No attribute maps to this one; it is carried over unchanged.
  u.class_svc_data = record.class_svc_data;

  // The field types are char (signed here) and short.
  const bool ok = ApplyText(request, "solvyExtension", u.ext, error) &&
                  ApplyText(request, "solvySecondaryextension", u.ext2, error) &&
                  (!withName || ApplyText(request, "solvyName", u.username, error)) &&
                  ApplyNumber(request, "solvyCos", &u.class_svc, SCHAR_MIN, SCHAR_MAX, error) &&
                  ApplyNumber(request, "solvySwitchnumber", &u.sw_loc, SHRT_MIN, SHRT_MAX, error) &&
                  ApplyNumber(request, "solvyCommunityid", &u.community, SCHAR_MIN, SCHAR_MAX, error) &&
                  ApplyText(request, "solvyMiscellaneous", u.misc, error) &&
                  ApplyText(request, "solvyMiscellaneous2", u.misc2, error) &&
                  ApplyText(request, "solvyMiscellaneous3", u.misc3, error) &&
                  ApplyText(request, "solvyMiscellaneous4", u.misc4, error) &&
                  ApplyText(request, "solvyCoveringextension", u.dest_ext, error) &&
                  ApplyNumber(request, "solvyFaxautoprint", &u.fax_auto_prt, SCHAR_MIN, SCHAR_MAX, error) &&
                  ApplyText(request, "solvyFaxautoprintnumber", u.fax_prt_dial, error) &&
                  ApplyNumber(request, "solvyFaxdeleteafterprint", &u.fax_del_auto, SCHAR_MIN, SCHAR_MAX, error);
  // The chain stops at the first value that does not fit, so *error names that one only. Without
  // withName, a name in the request is skipped and not checked.
  if (!ok) return false;
  *update = u;
  return true;
}

void VomaxObjectHandler::SetReplicate(CNode* node) {
  if (node != nullptr) node->SetValue("Replicate", "true");
}

}  // namespace nim::voicemail
