#pragma once
// The search bar's filters and the location search's, built without a
// display. Values typed by the operator are escaped as RFC 4515 asks, so a
// value with parentheses or a backslash searches for itself; "*" stays the
// operator's wildcard.

#include <string>
#include <vector>

namespace nim::ombrin {

// The operator box's choices, by index.
enum SearchOperator : int {
  kContains = 0,
  kDoesNotContain = 1,
  kEquals = 2,
  kLessThan = 3,
  kGreaterThan = 4,
  kSimilarTo = 5,
  kRange = 6,
};

constexpr char kAllAttributes[] = "<ALL>";
constexpr char kAttributePrompt[] = "Type attribute name here or select";
extern const char* const kOperatorNames[7];
// The range warning (string 57347).
extern const char kRangeWarning[];

struct SearchRequest {
  enum class Action { kNothing, kRangeWarning, kSearch };
  Action action = Action::kNothing;
  std::string filter;
  int search_operator = kContains;
  std::string lower;
  std::string upper;
  std::string value;
};

// "(" ")" "\" and NUL become \28 \29 \5c \00; everything else stays.
std::string EscapeFilterValue(const std::string& value);

// Go of the search bar: the attribute's text, the operator's index (no
// selection counts as 0), the search string and the document's naming attributes.
SearchRequest BuildSearch(const std::string& attribute, int search_operator, const std::string& value,
                          const std::vector<std::string>& naming_attributes);

// The location search; empty when all three fields are empty.
std::string BuildLocationFilter(const std::string& building, const std::string& room, const std::string& jack);

// The number at the start of the text between a DN's first "=" and its
// first ","; 0 when that text does not begin with a number.
long RdnNumber(const std::string& dn);
long LeadingNumber(const std::string& text);

// Whether a DN passes the number test of "less than", "greater than" and
// "range"; every DN passes the other operators.
bool PassesNumberTest(const std::string& dn, int search_operator, const std::string& lower,
                      const std::string& upper, const std::string& value);

}  // namespace nim::ombrin
