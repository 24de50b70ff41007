/*
 * Turns what the operator typed into LDAP filter strings, and holds the number tests that a filter
 * does not cover here. BuildSearch picks the filter by operator and hands back the operator,
 * bounds and raw value with it. For the number operators the filter only asks for presence, and
 * PassesNumberTest must then be run on the DN of each hit. Typed values pass through
 * EscapeFilterValue before they enter a filter.
 */
#include "search_filter.h"

#include <cstdlib>

#include "text/ascii_case.h"

namespace nim::ombrin {

const char* const kOperatorNames[7] = {"contains",     "doesn't contain", "equals",          "less than",
                                       "greater than", "is similar to",   "range i.e:  x,y"};

const char kRangeWarning[] =
    "If you are searching an attributes value for a specific range, the Search String must be formatted like "
    "this:  LowerRange,UpperRange  i.e:  10,100";

// Works on one character at a time, so the backslashes it adds are not escaped again: "a(b)"
// becomes "a\28b\29".
std::string EscapeFilterValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '(':
        out += "\\28";
        break;
      case ')':
        out += "\\29";
        break;
      case '\\':
        out += "\\5c";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SearchRequest BuildSearch(const std::string& attribute, int search_operator, const std::string& value,
                          const std::vector<std::string>& naming_attributes) {
  SearchRequest request;
  // Returned before the action is set, so an empty value starts no search.
  if (value.empty()) return request;
  const std::string v = EscapeFilterValue(value);
  request.value = value;
  request.action = SearchRequest::Action::kSearch;
  // The chosen operator is not looked at here: each naming attribute is matched by prefix, so "ab"
  // with cn and uid gives "(|(cn=ab*)(uid=ab*))".
  if (text::IEquals(attribute, kAllAttributes)) {
    request.filter = "(|";
    for (const std::string& name : naming_attributes) request.filter += "(" + name + "=" + v + "*)";
    request.filter += ")";
    return request;
  }
  const std::string& a = attribute;
  switch (search_operator) {
    case kDoesNotContain:
      request.filter = "(!(" + a + "=*" + v + "*))";
      // The negation is wholly in the filter, so the hits need no further test.
      request.search_operator = kContains;
      return request;
    case kEquals:
      request.filter = "(|(" + a + "=" + v + "))";
      break;
    case kLessThan:
    case kGreaterThan:
      request.filter = "(|(" + a + "=*))";
      break;
    case kSimilarTo:
      request.filter = "(|(" + a + "~=" + v + "))";
      break;
    case kRange: {
      // Split at the first comma: "10,100" gives the bounds "10" and "100". They are compared
      // later and do not enter the filter, so they stay unescaped.
      const size_t comma = value.find(',');
      if (comma == std::string::npos) {
        request.action = SearchRequest::Action::kRangeWarning;
        return request;
      }
      request.lower = value.substr(0, comma);
      request.upper = value.substr(comma + 1);
      request.filter = "(|(" + a + "=*))";
      break;
    }
    default:
      search_operator = kContains;
      request.filter = "(|(" + a + "=*" + v + "*))";
  }
  request.search_operator = search_operator;
  return request;
}

// Blank fields add no condition. Building "12" and room "3" give
// "(&(objectclass=GWUser)(korvBuilding=12*)(korvRoom=3*))".
std::string BuildLocationFilter(const std::string& building, const std::string& room, const std::string& jack) {
  if (building.empty() && room.empty() && jack.empty()) return std::string();
  std::string filter = "(&(objectclass=GWUser)";
  if (!building.empty()) filter += "(korvBuilding=" + EscapeFilterValue(building) + "*)";
  if (!room.empty()) filter += "(korvRoom=" + EscapeFilterValue(room) + "*)";
  if (!jack.empty()) filter += "(korvJack=" + EscapeFilterValue(jack) + "*)";
  return filter + ")";
}

// Text that does not start with a number counts as 0, and "12b" as 12.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Reads the value of the first RDN only: "cn=42,ou=7" gives 42.
long RdnNumber(const std::string& dn) {
  const size_t equals = dn.find('=');
  if (equals == std::string::npos) return 0;
  const size_t comma = dn.find(',', equals);
  return LeadingNumber(dn.substr(equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1));
}

// Less and greater are strict, while a range includes both bounds: 10 and 100 both pass "10,100".
bool PassesNumberTest(const std::string& dn, int search_operator, const std::string& lower,
                      const std::string& upper, const std::string& value) {
  const long n = RdnNumber(dn);
  switch (search_operator) {
    case kLessThan:
      return n < LeadingNumber(value);
    case kGreaterThan:
      return n > LeadingNumber(value);
    case kRange:
      return n >= LeadingNumber(lower) && n <= LeadingNumber(upper);
    default:
      return true;
  }
}

}  // namespace nim::ombrin
