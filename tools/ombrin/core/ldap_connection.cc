/*
 * Carries out the directory operations through libldap. LibLdapConnector::Open creates a handle,
 * sets its time-outs and TLS options, connects, and only then hands it to a LibLdapConnection,
 * which unbinds it when destroyed. Until that point a failure goes through Failed, which releases
 * the handle. The operations wrap the caller's strings in C structures that borrow the memory for
 * one synchronous call, and search results are copied out before the library's memory is freed.
 */
#include "ldap_connection.h"

#include <ldap.h>

#include <fstream>
#include <iterator>

#include "client/ldap_result_code.h"

namespace nim::ombrin {
namespace {

using ldap::CCLDAP::PortableResultCode;

// GnuTLS takes a file without a single PEM certificate as an empty trust
// list, so such a file is refused before anything is opened.
bool HoldsPemCertificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be read counts as one without a certificate, so Open answers
  // kTrustedCertFailed for both.
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the marker is looked for; whether the certificate itself can be used shows when Open has
  // the TLS context made.
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

std::string Url(const SessionSettings& session) {
  std::string url = session.ssl ? "ldaps://" : "ldap://";
  // A literal IPv6 address needs brackets to keep its colons apart from the port.
  url += session.host.find(':') != std::string::npos ? "[" + session.host + "]" : session.host;
  return url + ":" + std::to_string(session.port) + "/";
}

// Splits milliseconds so that tv_usec stays below one million: 1500 becomes 1 second and 500000
// microseconds.
timeval Interval(int ms) {
  timeval t;
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return t;
}

int ScopeCode(SearchScope scope) {
  switch (scope) {
    case SearchScope::kBase:
      return LDAP_SCOPE_BASE;
    case SearchScope::kOneLevel:
      return LDAP_SCOPE_ONELEVEL;
    case SearchScope::kSubtree:
      return LDAP_SCOPE_SUBTREE;
  }
  // Reached only by a value outside the enum; it then gets the narrowest scope.
  return LDAP_SCOPE_BASE;
}

// NULL-terminated arrays over strings that outlive them, for the library's
// char** parameters.
class CStringArray {
 public:
  explicit CStringArray(const std::vector<std::string>& values) {
    // The library's parameter type lacks const, hence the cast. Only pointers are kept, so the
    // vector must stay alive and unchanged while the array is in use.
    for (const auto& v : values) pointers_.push_back(const_cast<char*>(v.c_str()));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// The LDAPMod** of an add or a modify. Values travel with their lengths, so
// binary values (a photo, a certificate) keep every byte, NULs included.
class Modifications {
 public:
  Modifications(const std::vector<LdapAttribute>& attributes, int op) {
    // The outer vectors get their full size before any address is taken, because pointers_ and
    // mod_bvalues point into them and a later reallocation would leave those pointers dangling.
    values_.resize(attributes.size());
    value_pointers_.resize(attributes.size());
    mods_.resize(attributes.size());
    for (size_t i = 0; i < attributes.size(); ++i) {
      for (const std::string& value : attributes[i].values) {
        berval bv;
        bv.bv_val = const_cast<char*>(value.data());
        bv.bv_len = value.size();
        values_[i].push_back(bv);
      }
      // Runs only once values_[i] is complete, since a further push_back could move the bervals
      // whose addresses are stored here.
      for (berval& bv : values_[i]) value_pointers_[i].push_back(&bv);
      value_pointers_[i].push_back(nullptr);
      // LDAP_MOD_BVALUES makes the library read mod_bvalues, with lengths, instead of an array of
      // C strings.
      mods_[i].mod_op = op | LDAP_MOD_BVALUES;
      mods_[i].mod_type = const_cast<char*>(attributes[i].name.c_str());
      // A null list in a replace removes the attribute.
      mods_[i].mod_bvalues = attributes[i].values.empty() ? nullptr : value_pointers_[i].data();
      pointers_.push_back(&mods_[i]);
    }
    pointers_.push_back(nullptr);
  }
  LDAPMod** get() { return pointers_.data(); }

 private:
  // The bervals point at the caller's string data, value_pointers_ at the bervals, and pointers_
  // at mods_. Both this object and the attribute list must therefore outlive the library call.
  std::vector<std::vector<berval>> values_;
  std::vector<std::vector<berval*>> value_pointers_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> pointers_;
};

// Sole owner of the handle. Copying is disabled because a second object would unbind the same
// handle again.
class LibLdapConnection : public LdapConnection {
 public:
  LibLdapConnection(LDAP* handle, timeval operation_timeout) : handle_(handle), timeout_(operation_timeout) {}
  ~LibLdapConnection() override { ldap_unbind_ext_s(handle_, nullptr, nullptr); }
  LibLdapConnection(const LibLdapConnection&) = delete;
  LibLdapConnection& operator=(const LibLdapConnection&) = delete;

  int Bind(const std::string& dn, const std::string& password) override {
    berval credentials;
    credentials.bv_val = const_cast<char*>(password.c_str());
    credentials.bv_len = password.size();
    return PortableResultCode(
        ldap_sasl_bind_s(handle_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr));
  }

  int Search(const std::string& base, SearchScope scope, const std::string& filter,
             const std::vector<std::string>& attributes, bool types_only,
             std::vector<LdapEntry>* entries) override {
    CStringArray attrs(attributes);
    LDAPMessage* result = nullptr;
    // A null attribute list asks for all user attributes, which is what an empty vector means
    // here. The search gets its own time-out argument, and LDAP_NO_LIMIT sets no size limit on the
    // client's side.
    const int rc = ldap_search_ext_s(handle_, base.c_str(), ScopeCode(scope), filter.c_str(),
                                     attributes.empty() ? nullptr : attrs.get(), types_only ? 1 : 0, nullptr,
                                     nullptr, &timeout_, LDAP_NO_LIMIT, &result);
    // Tested apart from rc, because a failed search can still deliver a message with entries that
    // has to be read and freed. Collect appends, so entries already in the vector stay.
    if (result) {
      Collect(result, types_only, entries);
      ldap_msgfree(result);
    }
    return PortableResultCode(rc);
  }

  int Add(const std::string& dn, const std::vector<LdapAttribute>& attributes) override {
    // An add ignores the operation code itself; what counts is the LDAP_MOD_BVALUES flag that
    // Modifications puts in.
    Modifications mods(attributes, LDAP_MOD_ADD);
    return PortableResultCode(ldap_add_ext_s(handle_, dn.c_str(), mods.get(), nullptr, nullptr));
  }

  int Replace(const std::string& dn, const std::vector<LdapAttribute>& attributes) override {
    Modifications mods(attributes, LDAP_MOD_REPLACE);
    return PortableResultCode(ldap_modify_ext_s(handle_, dn.c_str(), mods.get(), nullptr, nullptr));
  }

  int Rename(const std::string& dn, const std::string& new_rdn) override {
    return PortableResultCode(
        ldap_rename_s(handle_, dn.c_str(), new_rdn.c_str(), nullptr, 1, nullptr, nullptr));
  }

  int Delete(const std::string& dn) override {
    // The protocol deletes leaf entries only, so a caller removing a subtree has to work from the
    // bottom up.
    return PortableResultCode(ldap_delete_ext_s(handle_, dn.c_str(), nullptr, nullptr));
  }

  int LastResult(std::string* diagnostic, bool* has_diagnostic) const override {
    int code = 0;
    ldap_get_option(handle_, LDAP_OPT_RESULT_CODE, &code);
    char* text = nullptr;
    diagnostic->clear();
    *has_diagnostic = false;
    // The library hands out a copy that must be freed. An empty text still counts as a diagnostic,
    // which FormatErrorText words differently from having none.
    if (ldap_get_option(handle_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS && text) {
      *diagnostic = text;
      *has_diagnostic = true;
      ldap_memfree(text);
    }
    return PortableResultCode(code);
  }

 private:
  void Collect(LDAPMessage* result, bool types_only, std::vector<LdapEntry>* entries) {
    for (LDAPMessage* e = ldap_first_entry(handle_, result); e; e = ldap_next_entry(handle_, e)) {
      LdapEntry entry;
      // Without a readable DN the entry is kept with an empty one.
      if (char* dn = ldap_get_dn(handle_, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      // The cursor that ldap_first_attribute allocates and ldap_next_attribute moves on. It is
      // freed below with 0, because the buffer it reads belongs to the message.
      BerElement* ber = nullptr;
      for (char* name = ldap_first_attribute(handle_, e, &ber); name;
           name = ldap_next_attribute(handle_, e, ber)) {
        LdapAttribute attribute;
        attribute.name = name;
        if (!types_only) {
          if (berval** values = ldap_get_values_len(handle_, e, name)) {
            // Built from pointer and length, so NUL bytes inside a value survive.
            for (int i = 0; values[i]; ++i) attribute.values.emplace_back(values[i]->bv_val, values[i]->bv_len);
            ldap_value_free_len(values);
          }
        }
        entry.attributes.push_back(std::move(attribute));
        ldap_memfree(name);
      }
      if (ber) ber_free(ber, 0);
      entries->push_back(std::move(entry));
    }
  }

  LDAP* handle_;
  timeval timeout_;
};

// Ends an attempt to open: releases the handle, if one was made, and answers with a null
// connection. The handle must not be used afterwards.
OpenResult Failed(OpenStatus status, int code, LDAP* handle) {
  if (handle) ldap_unbind_ext_s(handle, nullptr, nullptr);
  OpenResult result;
  result.status = status;
  result.code = code;
  return result;
}

}  // namespace

OpenResult LibLdapConnector::Open(const SessionSettings& session) {
  // Options set for an SSL session are part of preparing TLS, so their failure is reported as an
  // SSL one.
  const OpenStatus init_failure = session.ssl ? OpenStatus::kSslInitFailed : OpenStatus::kOpenFailed;
  LDAP* handle = nullptr;
  int rc = ldap_initialize(&handle, Url(session).c_str());
  if (rc != LDAP_SUCCESS || !handle) return Failed(OpenStatus::kOpenFailed, rc, handle);

  const timeval timeout = Interval(network_timeout_ms_);
  // Bounds the wait for every result of the synchronous calls (bind,
  // modify, rename, delete; searches are given it too), so a server that
  // stops answering ends each operation with a time-out.
  const timeval operation_timeout = Interval(operation_timeout_ms_);
  const int off = 0;
  // The chain stops at the first option refused, and rc keeps that call's result.
  if ((rc = ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout)) != LDAP_OPT_SUCCESS ||
      (rc = ldap_set_option(handle, LDAP_OPT_TIMEOUT, &operation_timeout)) != LDAP_OPT_SUCCESS ||
      (rc = ldap_set_option(handle, LDAP_OPT_REFERRALS, &off)) != LDAP_OPT_SUCCESS) {
    return Failed(init_failure, rc, handle);
  }

  if (session.ssl) {
    // With this setting the handshake fails unless the server's certificate can be verified. It
    // has to be set before the context is made below.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    if ((rc = ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand)) != LDAP_OPT_SUCCESS) {
      return Failed(OpenStatus::kSslInitFailed, rc, handle);
    }
    // The certificate is loaded when the connection's own TLS context is
    // made, so a file that cannot be used is told apart from a refused handshake.
    if (!HoldsPemCertificate(session.certificate_path)) {
      // No library call has failed at this point, so the general option error stands in as the
      // code.
      return Failed(OpenStatus::kTrustedCertFailed, LDAP_OPT_ERROR, handle);
    }
    const int is_server = 0;
    // The file is named first, since LDAP_OPT_X_TLS_NEWCTX builds the context from the options as
    // they stand; the 0 asks for a client context.
    if ((rc = ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, session.certificate_path.c_str())) !=
            LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &is_server)) != LDAP_OPT_SUCCESS) {
      return Failed(OpenStatus::kTrustedCertFailed, rc, handle);
    }
  }

  // Connecting before the bind tells a server that cannot be reached, or a
  // refused handshake, apart from refused credentials.
  rc = ldap_connect(handle);
  if (rc != LDAP_SUCCESS) return Failed(OpenStatus::kOpenFailed, PortableResultCode(rc), handle);

  OpenResult result;
  result.status = OpenStatus::kOk;
  // The connection owns the handle from here on, so Failed must no longer be given it.
  result.connection = std::make_unique<LibLdapConnection>(handle, operation_timeout);
  return result;
}

bool SetDefaultProtocolVersion3() {
  const int version = LDAP_VERSION3;
  // The null handle addresses the library's global options. New handles copy them when created;
  // handles already open keep their own.
  return ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS;
}

std::string FormatErrorText(int code, const std::string& diagnostic, bool has_diagnostic) {
  // Code 0 drops any diagnostic. For another code with an empty diagnostic, the result is its
  // text, ":\n" and "(No LDAP Additional Info)".
  if (code == 0) return "LDAP is OK";
  std::string text = ldap::CCLDAP::ResultCodeText(code);
  if (has_diagnostic) text += ":\n" + (diagnostic.empty() ? std::string("(No LDAP Additional Info)") : diagnostic);
  return text;
}

}  // namespace nim::ombrin
