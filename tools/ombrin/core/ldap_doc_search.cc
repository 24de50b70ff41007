// The document's searches: the search bar's Go and the location search.

#include "busy_scope.h"
#include "ldap_doc.h"
#include "search_filter.h"

namespace nim::ombrin {
namespace {

// With this result code the search has still returned the entries found up to the limit, so
// SearchEntries reports the error and goes on with that partial list.
constexpr int kSizeLimitExceeded = 4;

// The filter for these operators asks only that the attribute be present. The numbers are compared
// afterwards, so the count of raw hits would be too high.
bool IsNumberTest(int search_operator) {
  return search_operator == kLessThan || search_operator == kGreaterThan || search_operator == kRange;
}

}  // namespace

// An empty search string ends here without a message, and a range typed without a comma ends with
// a warning. Nothing is sent to the directory in either case.
void CLDAPDoc::OnGo(const std::string& attribute, int search_operator, const std::string& value) {
  if (!IsConnected()) return;
  BusyScope busy(views_);
  const SearchRequest request = BuildSearch(attribute, search_operator, value, naming_attributes_);
  switch (request.action) {
    case SearchRequest::Action::kNothing:
      return;
    case SearchRequest::Action::kRangeWarning:
      prompter_.Warning(kRangeWarning);
      return;
    case SearchRequest::Action::kSearch:
      SearchEntries(request.filter, request.search_operator, request.lower, request.upper, request.value);
      return;
  }
}

// Searches the whole subtree below the selected tree item, or below the session's base when
// nothing is selected, so the same search can give different hits after another selection.
void CLDAPDoc::SearchEntries(const std::string& filter, int search_operator, const std::string& lower,
                             const std::string& upper, const std::string& value) {
  if (!connection_) return;
  const TreeItem selected = tree_ ? tree_->Selected() : kNoItem;
  const std::string base = selected != kNoItem ? ItemDN(selected) : settings_.session.base;
  std::vector<LdapEntry> entries;
  const int rc = connection_->Search(base, SearchScope::kSubtree, filter, {}, true, &entries);
  if (rc != 0) {
    prompter_.Error(ErrorText());
    if (rc != kSizeLimitExceeded) return;
  }
  std::vector<std::string> kept;
  // For "less than" with 100, cn=42 is kept and cn=100 is not. For operators without a number test
  // every entry is kept.
  for (const LdapEntry& entry : entries) {
    if (PassesNumberTest(entry.dn, search_operator, lower, upper, value)) kept.push_back(entry.dn);
  }
  if (entries.empty()) {
    prompter_.Information(kEntryNotFound);
    return;
  }
  // A single hit goes straight to its entry only when it passes the number
  // test of the operator; one that fails it is not what was asked for.
  if (entries.size() == 1) {
    if (kept.empty()) {
      prompter_.Information(kEntryNotFound);
    } else {
      GoToEntry(kept[0]);
    }
    return;
  }
  const int count = static_cast<int>(IsNumberTest(search_operator) ? kept.size() : entries.size());
  std::string chosen;
  if (chooser_ && chooser_->Choose(kept, count, &chosen) && !chosen.empty()) GoToEntry(chosen);
}

void CLDAPDoc::OnLocationSearch(LocationDialogRunner& dialog) {
  if (!IsConnected()) return;
  LocationQuery query;
  if (!dialog.Run(&query)) return;
  const std::string filter = BuildLocationFilter(query.building, query.room, query.jack);
  // The filter is empty when all three fields were left blank, and then no search is made.
  if (filter.empty()) return;
  BusyScope busy(views_);
  // kContains has no number test, so the empty bounds and value passed here are never read.
  SearchEntries(filter, kContains, std::string(), std::string(), std::string());
}

}  // namespace nim::ombrin
