#pragma once
// One search over a connection: started with Execute, its entries taken one
// at a time with NextEntry, either as the server sends them or, with sort
// attributes, all collected first and ordered. A search can end early at a
// server limit (size, time, administrative) after handing out entries: the
// final result, in the message NextEntry leaves when it answers false, says
// whether the entries were all there were.

#include <string>
#include <vector>

#include "client/ccldap_connection.h"
#include "client/ccldap_message.h"

namespace nim::ldap::CCLDAP {

class Search {
 public:
  enum AttributeMode : int { kAllAndNamed = 0, kNamedOnly = 1, kNone = 2 };
  enum Scope : int { kBase = 0, kOneLevel = 1, kSubtree = 2 };

  explicit Search(Connection& connection);
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  void SetScope(int scope) { scope_ = scope; }
  void SetAttributeMode(int mode) { attribute_mode_ = mode; }
  void SetBase(const std::string& base) { base_ = base; }
  void SetFilter(const std::string& filter) { filter_ = filter; }
  // A filter every entry must also match, whatever filter the caller sets
  // (a store that sees only part of its directory sets it); empty for none.
  void SetRestriction(const std::string& restriction) { restriction_ = restriction; }
  // The filter sent: the caller's, ANDed with the restriction when there is one.
  std::string EffectiveFilter() const;
  // Comma-separated attribute names; empty for the server's order.
  void SetSortAttributes(const std::string& attributes) { sort_attributes_ = attributes; }
  void SetAttributesOnly(bool only) { attributes_only_ = only; }
  // Asks the server for pages of at most `size` entries (the paged-results
  // control, sent non-critical); NextEntry fetches the next page itself, so
  // the caller sees one stream of entries and the final result of the last
  // page. 0 (the default) asks for everything at once, and so does a sorted
  // search, which must hold every entry to order them.
  void SetPageSize(int size) { page_size_ = size; }
  AttributeList& Attributes() { return attributes_; }

  // Starts the search; throws Error when the connection is gone or the
  // library refuses the request (after one rebind on a dropped server).
  void Execute(bool explicit_attributes = false);
  // The next entry into out; false when the search is over, with out then
  // holding the final result (its GetError tells how the search ended).
  bool NextEntry(Message& out);
  // The attribute names the request asks for, as the attribute mode and the
  // sort list decide; empty with all_attributes set means "all".
  std::vector<std::string> BuildAttributeList(bool* all_attributes);

 private:
  void Abandon();
  // Sends the request (with the page control and cookie when paging); one
  // rebind and retry on a dropped server. Throws Error.
  void Send();
  // At the final result of a page: when the server returned a cookie for
  // the next page, sends the request for it and answers true.
  bool RequestNextPage();
  bool Paging() const { return page_size_ > 0 && sort_attributes_.empty(); }

  Connection& connection_;
  std::string filter_ = "(objectclass=*)";
  std::string restriction_;
  std::string sort_attributes_;
  std::string base_;
  int scope_ = kSubtree;
  int attribute_mode_ = kNamedOnly;
  bool attributes_only_ = false;
  timeval timeout_;
  int size_limit_;
  AttributeList attributes_;
  Message message_;
  int message_id_ = -1;
  LDAP* search_handle_ = nullptr;  // the handle the running search was sent on
  bool pending_ = false;
  bool done_ = false;
  bool sorted_ = false;
  bool collected_ = false;
  bool explicit_ = false;
  std::vector<std::string> request_names_;  // the attribute list Execute built
  bool request_all_ = false;
  int page_size_ = 0;
  std::string cookie_;  // the server's cookie for the next page
};

}  // namespace nim::ldap::CCLDAP
