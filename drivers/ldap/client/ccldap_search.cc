/*
 * Sends one search and hands out its answers through NextEntry, which reads from the handle the
 * request went out on and asks for further pages itself. While pending_ is set, answers may still
 * be waiting on that handle; done_ ends the search, and collected_ marks a sorted result that is
 * already held whole. Execute fixes the attribute list, but base, scope and filter are read again
 * for each page, so they must not change while a paged search runs.
 */
#include "client/ccldap_search.h"

#include <ldap.h>
#include <algorithm>

#include "client/ldap_result_code.h"
#include "client/name_list.h"

namespace nim::ldap::CCLDAP {
namespace {

// Attribute names as the library wants them: a null-terminated array.
class CStringArray {
 public:
  // The array only borrows the characters of the names, so the vector passed in must outlive it
  // and stay unchanged.
  explicit CStringArray(const std::vector<std::string>& names) {
    for (const auto& n : names) pointers_.push_back(const_cast<char*>(n.c_str()));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

}  // namespace

Search::Search(Connection& connection)
    : connection_(connection),
      base_(connection.DefaultBase()),
      timeout_(connection.Timeout()),
      size_limit_(connection.SizeLimit()) {}

Search::~Search() { Abandon(); }

void Search::Abandon() {
  // A search still running when its object goes away would leave the
  // server's answers queued on the handle.
  if (pending_ && message_id_ >= 0 && search_handle_ && search_handle_ == connection_.GetHandle()) {
    // The id has meaning only on the handle that issued it; after a rebind the same number could
    // belong to another request.
    ldap_abandon_ext(search_handle_, message_id_, nullptr, nullptr);
  }
  pending_ = false;
}

std::vector<std::string> Search::BuildAttributeList(bool* all_attributes) {
  *all_attributes = false;
  // Sorting needs the values of its attributes, so they are requested too. With cn asked for and
  // "sn,cn" as the sort list, attributes_ becomes cn, sn. The additions stay in attributes_, and
  // the lookup keeps a second Execute from adding them twice.
  if (!explicit_ && attribute_mode_ != kAllAndNamed && !sort_attributes_.empty()) {
    for (const auto& name : SplitNameList(sort_attributes_)) {
      if (std::find(attributes_.begin(), attributes_.end(), name) == attributes_.end()) {
        attributes_.push_back(name);
      }
    }
  }
  if (attribute_mode_ == kNone) return {LDAP_NO_ATTRS};
  if (attributes_.empty()) {
    if (attribute_mode_ == kAllAndNamed) {
      *all_attributes = true;
      return {};
    }
    // In LDAP an empty attribute list asks for all user attributes, so asking for none has to be
    // said outright.
    return {LDAP_NO_ATTRS};
  }
  std::vector<std::string> out;
  // Names listed beside the wildcard still matter: operational attributes come only when named.
  if (attribute_mode_ == kAllAndNamed) out.push_back(LDAP_ALL_USER_ATTRIBUTES);
  out.insert(out.end(), attributes_.begin(), attributes_.end());
  return out;
}

void Search::Execute(bool explicit_attributes) {
  if (!connection_.IsAlive()) throw Error();
  // The old search is dropped first because Send overwrites the message id and handle that Abandon
  // needs.
  Abandon();
  explicit_ = explicit_attributes;
  request_names_ = BuildAttributeList(&request_all_);
  // An empty cookie makes Send ask for the first page and allows it to rebind.
  cookie_.clear();
  Send();
  message_.Release();
  pending_ = true;
  done_ = false;
  collected_ = false;
  sorted_ = false;
}

namespace {

// A filter as an element of a list: the library reads a bare "a=b" at the
// top level only.
std::string Parenthesised(const std::string& filter) {
  if (!filter.empty() && filter.front() == '(') return filter;
  return "(" + filter + ")";
}

}  // namespace

std::string Search::EffectiveFilter() const {
  if (restriction_.empty()) return filter_;
  // With restriction "ou=x" and filter "(cn=a)" this gives "(&(ou=x)(cn=a))".
  return "(&" + Parenthesised(restriction_) + Parenthesised(filter_) + ")";
}

void Search::Send() {
  const std::string filter = EffectiveFilter();
  CStringArray attrs(request_names_);
  timeval timeout = timeout_;
  // A timeout of zero means no limit and is passed to the library as a null pointer.
  const bool bounded = timeout.tv_sec > 0 || timeout.tv_usec > 0;
  int rc = kServerDown;
  // The second round runs only for a first page whose connection was lost and then rebound. The
  // handle is fetched anew each round because a rebind can replace it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LDAP* handle = connection_.GetHandle();
    if (!handle) {
      rc = kServerDown;
    } else {
      LDAPControl* page = nullptr;
      if (Paging()) {
        berval cookie{static_cast<ber_len_t>(cookie_.size()), const_cast<char*>(cookie_.data())};
        if (ldap_create_page_control(handle, page_size_, cookie_.empty() ? nullptr : &cookie, 0, &page) !=
            LDAP_SUCCESS) {
          throw Error(handle, "paged results control");
        }
      }
      LDAPControl* controls[] = {page, nullptr};
      int id = -1;
      rc = PortableResultCode(ldap_search_ext(handle, base_.c_str(), scope_, filter.c_str(),
                                              request_all_ ? nullptr : attrs.get(), attributes_only_ ? 1 : 0,
                                              page ? controls : nullptr, nullptr, bounded ? &timeout : nullptr,
                                              size_limit_ < 0 ? 0 : size_limit_, &id));
      if (page) ldap_control_free(page);
      if (rc == kSuccess) {
        message_id_ = id;
        search_handle_ = handle;
        break;
      }
    }
    // A later page cannot go to a new connection: its cookie belongs to the old one.
    if (attempt > 0 || !cookie_.empty() || !IsConnectionLost(rc) || !connection_.Rebind()) break;
  }
  if (rc != kSuccess) throw Error(rc, "");
}

bool Search::RequestNextPage() {
  if (!Paging() || message_.GetError().Code() != kSuccess) return false;
  LDAPControl** controls = message_.ResultControls();
  LDAPControl* response = controls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr) : nullptr;
  if (!response) return false;  // the server did not page: its one result is the whole answer
  ber_int_t estimate = 0;
  berval cookie{0, nullptr};
  if (ldap_parse_pageresponse_control(search_handle_, response, &estimate, &cookie) != LDAP_SUCCESS) {
    throw Error(search_handle_, "paged results response");
  }
  // The cookie is opaque and may hold NUL bytes, so it is copied by length before the library's
  // buffer is freed.
  cookie_.assign(cookie.bv_val ? cookie.bv_val : "", cookie.bv_len);
  ber_memfree(cookie.bv_val);
  // An empty cookie marks the last page, whose final result NextEntry then passes to the caller.
  if (cookie_.empty()) return false;
  Send();
  message_.Release();
  // pending_ is still set, so the loop in NextEntry goes on to read the new page.
  return true;
}

bool Search::NextEntry(Message& out) {
  // Unsorted, each round reads one message. An entry returns at once, while a reference or the end
  // of a page with more to follow starts another round, so the caller sees neither.
  for (;;) {
    if (done_) return false;
    bool just_collected = false;
    if (pending_ && !collected_) {
      sorted_ = !sort_attributes_.empty();
      LDAP* handle = search_handle_;
      if (handle != connection_.GetHandle()) {
        // The connection was rebound under the search: its answers are gone.
        pending_ = false;
        done_ = true;
        throw Error(kServerDown, "");
      }
      LDAPMessage** slot = message_.LockBuffer(handle);
      if (!slot) throw Error("message buffer already locked");
      timeval timeout = timeout_;
      // A zero timeval would make ldap_result poll and return at once, hence the null pointer for
      // an unlimited wait.
      const bool bounded = timeout.tv_sec > 0 || timeout.tv_usec > 0;
      const int rc = ldap_result(handle, message_id_, sorted_ ? LDAP_MSG_ALL : LDAP_MSG_ONE,
                                 bounded ? &timeout : nullptr, slot);
      // The slot is given back before rc is looked at, so that the error paths do not leave it
      // locked for the next read.
      message_.UnlockBuffer();
      if (rc == -1) {
        pending_ = false;
        done_ = true;
        throw Error(handle, "");
      }
      if (rc == 0) {
        // Abandon acts only while pending_ is set, so it has to run before anything clears that
        // flag.
        Abandon();
        done_ = true;
        throw Error(kTimeout, "");
      }
      if (sorted_) {
        // UnlockBuffer has just left the message without a position, as SortEntries requires.
        message_.SortEntries(sort_attributes_);
        collected_ = true;
        just_collected = true;
      } else {
        message_.FirstMessage(Message::kAnyType);
      }
    }
    if (sorted_) {
      // The call that collected the result starts the walk at the first entry; later calls carry
      // on from where message_ stands.
      const bool found = just_collected ? message_.FirstMessage(Message::kSearchEntry) : message_.NextMessage();
      pending_ = false;
      // The copy has its own position, so it stays on this entry when message_ moves on.
      out = message_;
      if (!found) {
        done_ = true;
        // The final result carries how the search ended.
        out.FirstMessage(Message::kSearchResult);
        return false;
      }
      return true;
    }
    const int type = message_.CurrentType();
    // References to other servers are not followed; the entries after them still count.
    if (type == Message::kSearchReference) continue;
    if (type == Message::kSearchResult && RequestNextPage()) continue;
    out = message_;
    // Anything but an entry ends the search here, and out keeps that message so the caller can
    // read the outcome.
    if (type != Message::kSearchEntry) {
      done_ = true;
      pending_ = false;
    }
    return !done_;
  }
}

}  // namespace nim::ldap::CCLDAP
