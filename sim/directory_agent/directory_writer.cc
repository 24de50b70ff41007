// The agent's own directory calls through libldap, bound as the changing user.
#include <ldap.h>

#include <memory>

#include "directory_agent.h"

namespace nim::agent {

namespace {

// Owns one LDAP connection and unbinds it on every way out of a scope. It is passed by pointer,
// since a copy would unbind the same connection twice.
struct Handle {
  LDAP* ld = nullptr;
  ~Handle() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

// The connection is stored in *handle before the bind is tried, so the caller's Handle releases it
// after a failed bind too.
bool Bind(const std::string& url, const std::string& user, const std::string& password, Handle* handle,
          std::string* error) {
  if (ldap_initialize(&handle->ld, url.c_str()) != LDAP_SUCCESS) {
    *error = "bad LDAP URL " + url;
    return false;
  }
  const int version = LDAP_VERSION3;
  // Set before the bind, because the SASL bind call below belongs to protocol version 3.
  ldap_set_option(handle->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  const int rc = ldap_sasl_bind_s(handle->ld, user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    *error = std::string("bind failed: ") + ldap_err2string(rc);
    return false;
  }
  return true;
}

// The values as libldap wants them; owns nothing but the pointer arrays.
struct ModList {
  // list points into mods and pointers into values, so no Add may follow Finish: growing mods
  // could leave list pointing at freed memory.
  std::vector<LDAPMod> mods;
  std::vector<std::vector<berval>> values;
  std::vector<std::vector<berval*>> pointers;
  std::vector<LDAPMod*> list;

  // Keeps name and vals by address only, so both must outlive the libldap call. ApplyChange passes
  // references into its change, not temporaries.
  void Add(int op, const std::string& name, const std::vector<std::string>& vals) {
    values.emplace_back();
    for (const auto& v : vals) values.back().push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    mods.push_back(LDAPMod{op | LDAP_MOD_BVALUES, const_cast<char*>(name.c_str()), {}});
  }
  LDAPMod** Finish() {
    // Addresses are taken here, once mods and values have stopped growing. pointers still grows,
    // but moving its inner vectors keeps their buffers, so a data() stored earlier stays valid.
    for (size_t i = 0; i < mods.size(); ++i) {
      pointers.emplace_back();
      for (auto& b : values[i]) pointers.back().push_back(&b);
      pointers.back().push_back(nullptr);
      mods[i].mod_bvalues = pointers.back().data();
    }
    for (auto& m : mods) list.push_back(&m);
    list.push_back(nullptr);
    return list.data();
  }
};

}  // namespace

// Appends to *values without clearing it. *missing, if given, becomes true only when the search
// reports that the DN does not exist; a failed bind leaves it false.
bool ReadEntry(const std::string& url, const std::string& user, const std::string& password, const std::string& dn,
               EntryValues* values, std::string* error, bool* missing) {
  if (missing) *missing = false;
  Handle handle;
  if (!Bind(url, user, password, &handle, error)) return false;
  LDAPMessage* result = nullptr;
  const int rc = ldap_search_ext_s(handle.ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                                   nullptr, nullptr, 0, &result);
  // Takes the message before rc is checked, since a failed search can return one too. Declared
  // after handle, so it is freed before the unbind.
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(result, ldap_msgfree);
  if (rc != LDAP_SUCCESS) {
    *error = std::string("cannot read ") + dn + ": " + ldap_err2string(rc);
    if (missing) *missing = rc == LDAP_NO_SUCH_OBJECT;
    return false;
  }
  LDAPMessage* entry = ldap_first_entry(handle.ld, result);
  if (!entry) {
    *error = "no entry " + dn;
    return false;
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(handle.ld, entry, &ber); name;
       name = ldap_next_attribute(handle.ld, entry, ber)) {
    std::vector<std::string> list;
    berval** vals = ldap_get_values_len(handle.ld, entry, name);
    // Built from pointer and length, so a value with zero bytes stays whole.
    for (int i = 0; vals && vals[i]; ++i) list.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    ldap_value_free_len(vals);
    values->push_back({name, std::move(list)});
    ldap_memfree(name);
  }
  // The 0 leaves the buffer alone: it belongs to the message that owned frees.
  if (ber) ber_free(ber, 0);
  return true;
}

bool ApplyChange(const std::string& url, const std::string& user, const std::string& password,
                 const LdifChange& change, std::string* error) {
  Handle handle;
  if (!Bind(url, user, password, &handle, error)) return false;
  int rc = LDAP_SUCCESS;
  if (change.changetype == "delete") {
    rc = ldap_delete_ext_s(handle.ld, change.dn.c_str(), nullptr, nullptr);
  } else {
    ModList mods;
    if (change.changetype == "add") {
      for (const auto& [name, vals] : change.attributes) mods.Add(LDAP_MOD_ADD, name, vals);
      rc = ldap_add_ext_s(handle.ld, change.dn.c_str(), mods.Finish(), nullptr, nullptr);
    } else {
      // Any changetype but delete and add ends up here; ParseLdif lets only modify through.
      for (const auto& m : change.modifications) {
        mods.Add(m.op == 0 ? LDAP_MOD_ADD : m.op == 1 ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE, m.name, m.values);
      }
      rc = ldap_modify_ext_s(handle.ld, change.dn.c_str(), mods.Finish(), nullptr, nullptr);
    }
  }
  if (rc != LDAP_SUCCESS) {
    *error = std::string("apply failed: ") + ldap_err2string(rc);
    return false;
  }
  return true;
}

}  // namespace nim::agent
