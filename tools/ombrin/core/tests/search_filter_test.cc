/*
 * Checks, without a directory, how search input becomes an LDAP filter and how numeric operators
 * are judged on the entries found. For less-than, greater-than and range, BuildSearch asks only
 * that the attribute be present; PassesNumberTest then decides from the number that RdnNumber
 * takes out of an entry's DN. The two halves must agree on the operator and the bounds, which is
 * why the request hands both back.
 */
#include "search_filter.h"

#include <gtest/gtest.h>

namespace nim::ombrin {
namespace {

using Action = SearchRequest::Action;

TEST(OmbrinSearchFilterTest, BuildsTheFilterOfEachOperator) {
  struct Case {
    const char* attribute;
    int search_operator;
    const char* value;
    std::vector<std::string> naming;
    Action action;
    const char* filter;
    // The operator the request reports back, which may differ from the one asked for:
    // kDoesNotContain and the unknown -1 both come back as kContains.
    int searched_as;
  };
  // "<ALL>", in either case, searches the naming attributes for values that start with the text,
  // even when kEquals was asked; without naming attributes it leaves "(|)". Parentheses and
  // backslashes are escaped as \28, \29 and \5c, but * passes through and still works as a
  // wildcard. A range without a comma gives a warning, and an empty value gives no search.
  const Case cases[] = {
      {"cn", kContains, "Smi", {}, Action::kSearch, "(|(cn=*Smi*))", kContains},
      {"cn", kDoesNotContain, "Smi", {}, Action::kSearch, "(!(cn=*Smi*))", kContains},
      {"cn", kEquals, "Smi", {}, Action::kSearch, "(|(cn=Smi))", kEquals},
      {"cn", kSimilarTo, "Smi", {}, Action::kSearch, "(|(cn~=Smi))", kSimilarTo},
      {"cn", kLessThan, "Smi", {}, Action::kSearch, "(|(cn=*))", kLessThan},
      {"cn", kGreaterThan, "Smi", {}, Action::kSearch, "(|(cn=*))", kGreaterThan},
      {"cn", kRange, "10,100", {}, Action::kSearch, "(|(cn=*))", kRange},
      {"cn", kRange, "100", {}, Action::kRangeWarning, "", kContains},
      {"cn", -1, "Smi", {}, Action::kSearch, "(|(cn=*Smi*))", kContains},
      {"<ALL>", kEquals, "Smi", {"cn", "ou"}, Action::kSearch, "(|(cn=Smi*)(ou=Smi*))", kContains},
      {"<all>", kContains, "Smi", {}, Action::kSearch, "(|)", kContains},
      {"cn", kContains, "O(Brien)", {}, Action::kSearch, "(|(cn=*O\\28Brien\\29*))", kContains},
      {"cn", kEquals, "a\\b*c", {}, Action::kSearch, "(|(cn=a\\5cb*c))", kEquals},
      {"cn", kContains, "", {}, Action::kNothing, "", kContains},
      {"<ALL>", kContains, "", {"cn"}, Action::kNothing, "", kContains},
      {"Type attribute name here or select", kContains, "x", {}, Action::kSearch,
       "(|(Type attribute name here or select=*x*))", kContains},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + std::to_string(c.search_operator) + " " + c.value);
    const SearchRequest r = BuildSearch(c.attribute, c.search_operator, c.value, c.naming);
    EXPECT_EQ(r.action, c.action);
    // Rows that do not search leave their filter and operator cells unchecked.
    if (c.action != Action::kSearch) continue;
    EXPECT_EQ(r.filter, c.filter);
    EXPECT_EQ(r.search_operator, c.searched_as);
  }
  // Only the first comma splits a range; whatever follows it, further commas included, is the
  // upper bound.
  const SearchRequest range = BuildSearch("cn", kRange, "10,100,7", {});
  EXPECT_EQ(range.lower, "10");
  EXPECT_EQ(range.upper, "100,7");
}

TEST(OmbrinSearchFilterTest, TheLocationFilterTakesTheFilledFields) {
  EXPECT_EQ(BuildLocationFilter("", "12", ""), "(&(objectclass=GWUser)(korvRoom=12*))");
  EXPECT_EQ(BuildLocationFilter("B", "12", "J(1)"),
            "(&(objectclass=GWUser)(korvBuilding=B*)(korvRoom=12*)(korvJack=J\\281\\29*))");
  // With no field filled the result is empty, not a filter on the object class alone.
  EXPECT_EQ(BuildLocationFilter("", "", ""), "");
}

TEST(OmbrinSearchFilterTest, RdnNumbersAndTheirTests) {
  // The number is the run of digits that starts the first component's value: 12abc gives 12, and a
  // value without leading digits gives 0.
  EXPECT_EQ(RdnNumber("cn=4999,ou=numbers,o=x"), 4999);
  EXPECT_EQ(RdnNumber("cn=12abc,o=x"), 12);
  EXPECT_EQ(RdnNumber("cn=abc,o=x"), 0);
  EXPECT_EQ(RdnNumber("cn=77"), 77);
  // A range includes both its ends and takes them from the lower and upper arguments. Less-than
  // and greater-than read the last argument instead and exclude the bound, so 5000 passes neither.
  EXPECT_TRUE(PassesNumberTest("cn=10,o=x", kRange, "10", "100", "10,100"));
  EXPECT_TRUE(PassesNumberTest("cn=100,o=x", kRange, "10", "100", "10,100"));
  EXPECT_FALSE(PassesNumberTest("cn=101,o=x", kRange, "10", "100", "10,100"));
  EXPECT_FALSE(PassesNumberTest("cn=9,o=x", kRange, "10", "100", "10,100"));
  EXPECT_TRUE(PassesNumberTest("cn=4999,o=x", kLessThan, "", "", "5000"));
  EXPECT_FALSE(PassesNumberTest("cn=5000,o=x", kLessThan, "", "", "5000"));
  EXPECT_TRUE(PassesNumberTest("cn=5001,o=x", kGreaterThan, "", "", "5000"));
  EXPECT_FALSE(PassesNumberTest("cn=5000,o=x", kGreaterThan, "", "", "5000"));
  // Operators that are not numeric let the entry through, here 1 against 5000, because the filter
  // has already decided.
  EXPECT_TRUE(PassesNumberTest("cn=1,o=x", kEquals, "", "", "5000"));
}

}  // namespace
}  // namespace nim::ombrin
