/*
 * Keeps call vectors in memory and moves them to and from the directory. A VectorStore first makes
 * sure its base exists, then may load the entries one level below it; each entry becomes a
 * CallVector whose packed steps are unpacked into VectorSteps. Changes set a flag on the vector,
 * directly or through a step's owner pointer, and Save packs and writes the flagged ones. Packing
 * and unpacking share one record layout, so SerializedSize, SerializeSteps and RebuildSteps have
 * to change together.
 */
#include "vectors/vector_store.h"

#include <ldap.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/ldap_dn.h"

namespace nim::ldap::ZQMVectors {
namespace {

// Ends each step record. The byte 0xFF does not occur in valid UTF-8, so ordinary text does not
// collide with it.
constexpr char kEnd = '\xFF';
constexpr const char* kSteps = "korvVectorSteps";
constexpr const char* kNumber = "korvVectorNumber";

// A zero byte counts too, because it closes each name and each value inside a record.
bool HoldsSeparator(const std::string& text) {
  return text.find(kEnd) != std::string::npos || text.find('\0') != std::string::npos;
}

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

struct BerFree {
  // The 0 keeps the buffer, which belongs to the message the cursor walks through; ldap_msgfree
  // releases that.
  void operator()(BerElement* b) const { ber_free(b, 0); }
};

// A value of an attribute map; the model's one lookup failure.
std::string FindAttribute(const std::map<std::string, std::string>& attributes, const std::string& name) {
  auto it = attributes.find(name);
  if (it == attributes.end()) throw ZQMVecException("Attribute not found.");
  return it->second;
}

std::vector<std::string> NamesOf(const std::map<std::string, std::string>& attributes) {
  std::vector<std::string> names;
  for (const auto& [name, value] : attributes) names.push_back(name);
  return names;
}

}  // namespace

// ---- VectorStep ----

bool VectorStep::SetAttribute(const std::string& name, const std::string& value) {
  // The change has to reach the vector, since Save looks at the vector's flag alone. A step that
  // belongs to no vector has no owner to tell.
  if (owner_) owner_->MarkChanged();
  attributes_[name] = value;
  return true;
}

std::string VectorStep::GetAttribute(const std::string& name) const { return FindAttribute(attributes_, name); }

std::vector<std::string> VectorStep::GetAttributeNames() const { return NamesOf(attributes_); }

size_t VectorStep::SerializedSize() const {
  // Four bytes of step number and one end byte, then two zero bytes per attribute. A step with the
  // one attribute a=10 takes 5 + 1 + 2 + 2 = 10 bytes.
  size_t size = 4 + 1;
  for (const auto& [name, value] : attributes_) size += name.size() + value.size() + 2;
  return size;
}

// ---- CallVector ----

CallVector::CallVector(const CallVector& other)
    : number_(other.number_),
      attributes_(other.attributes_),
      steps_buffer_(other.steps_buffer_),
      steps_(other.steps_),
      step_index_(other.step_index_),
      changed_(other.changed_) {
  // The copied steps still point to the vector they came from; without this, a change to one would
  // flag the wrong vector or follow a dangling pointer. Declaring the copy operations also
  // suppresses the implicit moves, so a growing std::vector of these comes through here as well.
  AdoptSteps();
}

CallVector& CallVector::operator=(const CallVector& other) {
  if (this == &other) return *this;
  number_ = other.number_;
  attributes_ = other.attributes_;
  steps_buffer_ = other.steps_buffer_;
  steps_ = other.steps_;
  step_index_ = other.step_index_;
  changed_ = other.changed_;
  AdoptSteps();
  return *this;
}

void CallVector::AdoptSteps() {
  for (auto& step : steps_) step.SetOwner(this);
}

void CallVector::SetNumber(int32_t number) {
  number_ = number;
  // Map keys are case-sensitive, so the lower-case spelling would remain as a second, outdated
  // number beside the new one.
  attributes_.erase("korvvectornumber");
  attributes_.erase(kNumber);
  SetAttribute(kNumber, std::to_string(number));
}

bool CallVector::SetAttribute(const std::string& name, const std::string& value) {
  changed_ = true;
  attributes_[name] = value;
  return true;
}

std::string CallVector::GetAttribute(const std::string& name) const { return FindAttribute(attributes_, name); }

std::vector<std::string> CallVector::GetAttributeNames() const { return NamesOf(attributes_); }

// The reference lasts until a step is added or the steps are rebuilt, as either may move the
// elements of steps_.
VectorStep& CallVector::FindStep(int32_t number) {
  auto it = step_index_.find(number);
  if (it == step_index_.end()) throw ZQMVecException("Index not found.");
  return steps_[it->second];
}

bool CallVector::AddStep(const VectorStep& step) {
  if (step_index_.count(step.Number()) != 0) throw ZQMVecException("Step already exists!");
  // The size before the push is the place the new step gets. Places stay valid because steps are
  // appended or cleared together, not erased one by one.
  step_index_.emplace(step.Number(), steps_.size());
  steps_.push_back(step);
  steps_.back().SetOwner(this);
  changed_ = true;
  return true;
}

bool CallVector::SetStepAttribute(int32_t number, const std::string& name, const std::string& value) {
  changed_ = true;
  auto it = step_index_.find(number);
  if (it != step_index_.end()) return steps_[it->second].SetAttribute(name, value);
  // The first attribute for an unknown number creates the step. Steps therefore stand in the order
  // of first mention, not in numeric order, and are packed that way.
  VectorStep step(number, this);
  step.SetAttribute(name, value);
  return AddStep(step);
}

void CallVector::SetStepsBuffer(const void* bytes, size_t length) {
  // A null pointer leaves the earlier buffer as it was; it does not clear it.
  if (bytes) steps_buffer_.assign(static_cast<const char*>(bytes), length);
}

bool CallVector::SerializeSteps() {
  size_t total = 0;
  // Every step is checked before any is packed, so a refusal leaves steps_buffer_ unchanged.
  for (const auto& step : steps_) {
    const uint32_t n = static_cast<uint32_t>(step.Number());
    for (int i = 0; i < 4; ++i) {
      // The check is per byte, not per value: 255 (FF 00 00 00) and 511 (FF 01 00 00) are refused,
      // 256 (00 01 00 00) passes, and -1 is FF throughout. Zero bytes do no harm here, because the
      // reader takes the number by position.
      if (((n >> (8 * i)) & 0xFF) == 0xFF) {
        throw ZQMVecException("Step number " + std::to_string(step.Number()) + " cannot be stored.");
      }
    }
    for (const auto& [name, value] : step.Attributes()) {
      if (HoldsSeparator(name) || HoldsSeparator(value)) {
        throw ZQMVecException("Step " + std::to_string(step.Number()) + " attribute " + name +
                              " holds a byte that cannot be stored.");
      }
    }
    total += step.SerializedSize();
  }
  std::string buffer;
  buffer.reserve(total);
  for (const auto& step : steps_) {
    const uint32_t n = static_cast<uint32_t>(step.Number());
    // Shifting fixes the order at lowest byte first, whatever the host uses. Step 1 with a=10
    // becomes 01 00 00 00, 'a', 00, '1', '0', 00, FF.
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    for (const auto& [name, value] : step.Attributes()) {
      buffer += name;
      buffer.push_back('\0');
      buffer += value;
      buffer.push_back('\0');
    }
    buffer.push_back(kEnd);
  }
  steps_buffer_ = std::move(buffer);
  return true;
}

bool CallVector::RebuildSteps(size_t max_steps) {
  steps_.clear();
  step_index_.clear();
  const std::string& buffer = steps_buffer_;
  // Counted first, so that a buffer beyond the limit costs one scan only.
  size_t records = 0;
  // Counting end bytes gives an upper bound for the steps; records that are too short or repeat a
  // number are counted here but dropped below.
  for (const char c : buffer) records += c == kEnd ? 1 : 0;
  if (records > max_steps) {
    throw ZQMVecException("The packed steps hold " + std::to_string(records) + " steps, more than the " +
                          std::to_string(max_steps) + " allowed; the vector is refused.");
  }
  steps_.reserve(records);
  step_index_.reserve(records);
  const char* const data = buffer.data();
  size_t start = 0;
  while (start < buffer.size()) {
    const size_t end = buffer.find(kEnd, start);
    if (end == std::string::npos) break;  // a record without its end is dropped
    const size_t record_begin = start;
    // Moved on before the checks below, so that their continue goes to the next record instead of
    // reading this one again.
    start = end + 1;
    // Too short to hold a step number: nothing that packing writes.
    if (end - record_begin < 4) continue;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      // The cast to unsigned char prevents sign extension: a byte such as 0x80 would otherwise set
      // all the higher bits of n.
      n |= static_cast<uint32_t>(static_cast<unsigned char>(data[record_begin + i])) << (8 * i);
    }
    const int32_t number = static_cast<int32_t>(n);
    // A buffer from the directory may repeat a number; the first one counts.
    if (step_index_.count(number) != 0) continue;
    VectorStep step(number, this);
    size_t pos = record_begin + 4;
    std::string name;
    bool have_name = false;
    while (pos < end) {
      // The search is bounded by the record's end, so a missing zero byte cannot draw in data from
      // the next record.
      const void* zero = std::memchr(data + pos, '\0', end - pos);
      if (!zero) break;  // cut off by the record's end
      const size_t stop = static_cast<size_t>(static_cast<const char*>(zero) - data);
      // Zero-terminated pieces alternate between name and value; have_name tells which one is due.
      if (!have_name) {
        name.assign(data + pos, stop - pos);
        have_name = true;
      } else {
        step.SetAttribute(name, std::string(data + pos, stop - pos));
        have_name = false;
      }
      pos = stop + 1;
    }
    // A name whose value lacks its closing zero is kept with an empty value: 'a', 00, '1', FF
    // gives a="", and the '1' is lost.
    if (have_name) step.SetAttribute(name, std::string());
    step_index_.emplace(number, steps_.size());
    steps_.push_back(std::move(step));
  }
  AdoptSteps();
  return true;
}

// ---- VectorStore ----

VectorStore::VectorStore(LDAP* connection, const std::string& search_base, bool load) : connection_(connection) {
  if (!connection_) throw ZQMVecException("Unable to initialize: LDAP pointer is null");
  base_ = search_base;
  // This can write to the directory even when load is false, since missing parents of the base are
  // created.
  if (!EnsureBase()) throw ZQMVecException("Bad searchbase");
  // Attributes that Load leaves out of the model, so that a later Save does not try to write them
  // back. The comparison is case-sensitive, hence the two spellings of the object class.
  operational_ = {"createTimestamp", "creatorsName", "modifiersName", "modifyTimestamp", "objectClass",
                  "objectclass",     "instanceType", "name",          "objectCategory",  "objectGUID",
                  "uSNChanged",      "uSNCreated",   "whenChanged",   "whenCreated",     "distinguishedName"};
  if (load && !Load()) throw ZQMVecException("Unable to fetch vector data.");
}

bool VectorStore::CheckBase(const std::string& dn) {
  if (!connection_) throw ZQMVecException("LDAP connection not valid");
  LDAPMessage* raw = nullptr;
  const int code = ldap_search_ext_s(connection_, dn.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", nullptr, 0, nullptr,
                                     nullptr, nullptr, 0, &raw);
  // Owned before the code is looked at, because a failed search can still deliver a result that
  // needs freeing.
  MessagePtr result(raw);
  // False stands for any failed search, not just for a missing entry.
  return code == LDAP_SUCCESS;
}

bool VectorStore::EnsureBase() {
  if (base_.empty()) throw ZQMVecException("Invalid search base");
  if (CheckBase(base_)) return true;
  // Read as the directory reads it: an escaped comma is part of a value.
  std::vector<std::string> rdns;
  if (!CCLDAP::SplitDn(base_, &rdns)) return false;
  // Walk outwards to the first entry that exists; the ones inside it are created.
  size_t existing = 1;
  while (existing < rdns.size() && !CheckBase(CCLDAP::JoinRdns(rdns, existing))) ++existing;
  if (existing >= rdns.size()) return false;  // no ancestor exists: nothing is created
  // Goes from the outermost missing entry inwards, as a directory accepts an entry only below an
  // existing parent. For ou=a,ou=b,o=c with only o=c present, existing is 2, so ou=b,o=c is
  // created first and then the base. The test before the decrement lets the unsigned index reach 0
  // without wrapping.
  for (size_t i = existing; i-- > 0;) {
    if (!CreateEntry(CCLDAP::JoinRdns(rdns, i))) break;
  }
  // The final look at the base decides, not the outcome of the single creations.
  return CheckBase(base_);
}

bool VectorStore::CreateEntry(const std::string& dn) {
  std::string parent, name, value;
  if (!CCLDAP::ParentDn(dn, &parent) || !CCLDAP::LeadingAttribute(dn, &name, &value)) return false;
  name = name.substr(0, 255);
  value = value.substr(0, 255);
  const char* structural = name == "o"    ? "organization"
                           : name == "ou" ? "organizationalunit"
                           : name == "dc" ? "domain"
                                          : nullptr;
  // Without a known structural class the server would refuse the entry anyway.
  if (!structural) return false;
  // The modifications point into the local strings, which have to live until the synchronous add
  // returns.
  char* naming_values[] = {value.data(), nullptr};
  char* class_values[] = {const_cast<char*>("top"), const_cast<char*>(structural), nullptr};
  LDAPMod naming{LDAP_MOD_ADD, name.data(), {naming_values}};
  LDAPMod classes{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {class_values}};
  LDAPMod* mods[] = {&naming, &classes, nullptr};
  return ldap_add_ext_s(connection_, dn.c_str(), mods, nullptr, nullptr) == LDAP_SUCCESS;
}

bool VectorStore::Load() {
  if (!connection_) throw ZQMVecException("LDAP connection not initialized.");
  LDAPMessage* raw = nullptr;
  const int code = ldap_search_ext_s(connection_, base_.c_str(), LDAP_SCOPE_ONELEVEL, "(objectclass=*)", nullptr, 0,
                                     nullptr, nullptr, nullptr, 0, &raw);
  MessagePtr result(raw);
  if (code != LDAP_SUCCESS) return false;
  if (ldap_count_entries(connection_, raw) < 0) return false;
  for (LDAPMessage* entry = ldap_first_entry(connection_, raw); entry; entry = ldap_next_entry(connection_, entry)) {
    CallVector vector;
    char* dn_raw = ldap_get_dn(connection_, entry);
    if (!dn_raw) return false;
    const std::string dn = dn_raw;
    ldap_memfree(dn_raw);
    std::string parent, naming_attribute, naming_value;
    if (!CCLDAP::ParentDn(dn, &parent) || !CCLDAP::LeadingAttribute(dn, &naming_attribute, &naming_value)) {
      return false;
    }
    // The number is taken from the entry's DN, not from its attribute; atoi yields 0 for a value
    // that does not begin with a number.
    const int number = std::atoi(naming_value.c_str());

    std::map<std::string, std::string> collected;
    bool steps_read = false;
    std::string steps;
    BerElement* ber_raw = nullptr;
    bool any = false;
    for (char* a = ldap_first_attribute(connection_, entry, &ber_raw); a;
         a = ldap_next_attribute(connection_, entry, ber_raw)) {
      any = true;
      const std::string name = a;
      ldap_memfree(a);
      berval** values = ldap_get_values_len(connection_, entry, name.c_str());
      if (!values) continue;
      if (values[0]) {
        // Built with the explicit length, since packed steps contain zero bytes that would cut a C
        // string short. Further values of the attribute are not kept.
        const std::string value(values[0]->bv_val, values[0]->bv_len);
        // Attribute names are case-insensitive in LDAP, and a server may return another spelling
        // than the one used here.
        if (strcasecmp(name.c_str(), kSteps) == 0) {
          if (!steps_read) steps = value;
          steps_read = true;
        } else {
          collected.emplace(name, value);
        }
      }
      ldap_value_free_len(values);
    }
    std::unique_ptr<BerElement, BerFree> ber(ber_raw);
    if (!any) return false;
    for (const auto& [name, value] : collected) {
      // The number is skipped because SetNumber below enters it from the DN.
      if (name == kNumber || operational_.count(name)) continue;
      vector.SetAttribute(name, value);
    }
    vector.SetNumber(number);
    if (steps_read) {
      vector.SetStepsBuffer(steps.data(), steps.size());
      // A buffer with too many steps throws here, which ends the whole load and, with it, the
      // constructor.
      vector.RebuildSteps();
      vector.ReleaseStepsBuffer();
    }
    // What was just read is what the directory holds.
    vector.ClearChanged();
    vectors_.push_back(vector);
  }
  return true;
}

bool VectorStore::AddVector(const CallVector& vector) {
  // -1 is the number of a vector that was not given one, and GetVector uses it for the first
  // vector, so it cannot be held.
  if (vector.Number() == -1) return false;
  for (const auto& held : vectors_) {
    if (held.Number() == vector.Number()) throw ZQMVecException("Index already exists");
  }
  // The copy keeps its changed flag; a vector added with the flag clear is not written by Save.
  vectors_.push_back(vector);
  return true;
}

// The reference lasts until a vector is added or removed.
CallVector& VectorStore::GetVector(int32_t number) {
  if (number == -1) {
    if (vectors_.empty()) throw ZQMVecException("No vectors present");
    return vectors_.front();
  }
  for (auto& vector : vectors_) {
    if (vector.Number() == number) return vector;
  }
  throw ZQMVecException("Index not found.");
}

// Touches memory alone; the directory entry stays.
void VectorStore::RemoveVector(int32_t number) {
  for (auto it = vectors_.begin(); it != vectors_.end(); ++it) {
    if (it->Number() == number) {
      vectors_.erase(it);
      return;
    }
  }
}

std::string VectorStore::VectorDN(int32_t number) const {
  return std::string(kNumber) + "=" + std::to_string(number) + "," + base_;
}

int VectorStore::DeleteEntry(int32_t number) {
  const std::string dn = VectorDN(number);
  // Looking first lets a missing entry be reported without sending a delete.
  if (!CheckBase(dn)) return LDAP_NO_SUCH_OBJECT;
  return ldap_delete_ext_s(connection_, dn.c_str(), nullptr, nullptr);
}

bool VectorStore::DeleteVector(int32_t number) {
  bool held = false;
  for (const auto& vector : vectors_) held = held || vector.Number() == number;
  if (!held) return false;
  // The directory goes first: if it refuses, the vector is still held and the delete can be
  // repeated.
  if (DeleteEntry(number) != LDAP_SUCCESS) return false;
  RemoveVector(number);
  return true;
}

void VectorStore::DeleteVectorEntry(int32_t number) {
  for (const auto& vector : vectors_) {
    if (vector.Number() == number) {
      // The outcome is dropped and the vector stays in memory, so if it is flagged as changed, the
      // next Save creates its entry again.
      DeleteEntry(number);
      return;
    }
  }
}

bool VectorStore::Save() {
  int errors = 0;
  for (auto& vector : vectors_) {
    // One failure does not stop the others. A vector that failed keeps its flag and is tried again
    // by the next Save, while its text stays in errors_, which gathers over all saves.
    if (vector.IsChanged() && !WriteVector(vector)) ++errors;
  }
  if (errors == 0) return true;
  throw ZQMVecException(std::to_string(errors) + " errors during save.");
}

bool VectorStore::WriteVector(CallVector& vector) {
  if (!connection_) throw ZQMVecException("LDAP connection is invalid.");
  try {
    // Packed before the directory is asked, so a vector that cannot be stored causes no traffic.
    vector.SerializeSteps();
  } catch (const ZQMVecException& e) {
    errors_.push_back("Vector " + std::to_string(vector.Number()) + " - " + e.Text());
    return false;
  }
  const std::string dn = VectorDN(vector.Number());
  const bool exists = CheckBase(dn);
  // The values are gathered first: the modifications point into them.
  std::map<std::string, std::string> attributes = vector.Attributes();
  if (exists) {
    // The number names the entry, and a server does not let a modify replace the value used in the
    // DN.
    attributes.erase("korvvectornumber");
    attributes.erase(kNumber);
  } else {
    attributes[kNumber] = std::to_string(vector.Number());
    attributes["objectClass"] = "korvathvectorcall";
  }
  // The choice has to match the call below: replace for a modify, add for a new entry.
  // LDAP_MOD_BVALUES passes lengths along, which the zero bytes in the packed steps need.
  const int op = (exists ? LDAP_MOD_REPLACE : LDAP_MOD_ADD) | LDAP_MOD_BVALUES;
  std::vector<std::string> texts;
  // The reserves are needed for correctness, not speed: each modification holds raw pointers into
  // these containers, and a reallocation would leave them dangling. The extra place is for the
  // steps attribute.
  texts.reserve(attributes.size() + 1);
  std::vector<std::vector<berval>> values;
  values.reserve(attributes.size() + 1);
  std::vector<std::vector<berval*>> value_lists;
  value_lists.reserve(attributes.size() + 1);
  std::vector<std::string> names;
  names.reserve(attributes.size() + 1);
  std::vector<LDAPMod> mods;
  mods.reserve(attributes.size() + 1);
  auto add_mod = [&](const std::string& name, std::vector<std::string> vals) {
    names.push_back(name);
    values.emplace_back();
    for (auto& v : vals) {
      texts.push_back(std::move(v));
      values.back().push_back(berval{static_cast<ber_len_t>(texts.back().size()), texts.back().data()});
    }
    value_lists.emplace_back();
    // Done in a second loop, because the bervals may still move while the first one appends them.
    for (auto& bv : values.back()) value_lists.back().push_back(&bv);
    value_lists.back().push_back(nullptr);
    LDAPMod mod{};
    mod.mod_op = op;
    mod.mod_type = names.back().data();
    mod.mod_bvalues = value_lists.back().data();
    mods.push_back(mod);
  };
  size_t text_count = 0;
  // The object class brings two texts. A new vector with one attribute of its own has three
  // entries here and four texts, and the steps make five, one more than the first reserve
  // provides.
  for (const auto& [name, value] : attributes) text_count += strcasecmp(name.c_str(), "objectclass") == 0 ? 2 : 1;
  texts.reserve(text_count + 1);  // no reallocation: the bervals point into it
  for (const auto& [name, value] : attributes) {
    if (strcasecmp(name.c_str(), "objectclass") == 0) {
      add_mod(name, {value, "top"});
    } else {
      // Directory string syntax does not allow an empty value, so a single space takes its place
      // and is what a later load reads back.
      add_mod(name, {value.empty() ? std::string(" ") : value});
    }
  }
  add_mod(kSteps, {vector.StepsBuffer()});
  std::vector<LDAPMod*> pointers;
  // The addresses are taken once mods is complete.
  for (auto& mod : mods) pointers.push_back(&mod);
  pointers.push_back(nullptr);

  const int code = exists ? ldap_modify_ext_s(connection_, dn.c_str(), pointers.data(), nullptr, nullptr)
                          : ldap_add_ext_s(connection_, dn.c_str(), pointers.data(), nullptr, nullptr);
  // Released on failure too, as the next attempt packs the steps afresh.
  vector.ReleaseStepsBuffer();
  if (code == LDAP_SUCCESS) {
    vector.ClearChanged();
    return true;
  }
  errors_.push_back("Vector " + std::to_string(vector.Number()) + " - " + ldap_err2string(code));
  return false;
}

}  // namespace nim::ldap::ZQMVectors
