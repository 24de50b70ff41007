/*
 * Checks how map declarations are parsed, ordered and looked up by source type, and how the lines
 * for one operation are taken out of a map file. The catalogues are built from configuration lines
 * held in memory, while the map files lie in a temporary folder or among the fixtures. The golden
 * test joins the whole chain: a root map is found, its file loaded, its lines expanded, and the
 * assignments evaluated and compared with a stored text.
 */
#include "rules/map_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configtext/ini_config.h"
#include "odbc/odbc.h"
#include "rule_test_support.h"
#include "rules/map_interpreter.h"
#include "reference/ref_table.h"
#include "rules/rule_classes.h"
#include "support/odbc_sandbox.h"
#include "support/temp_dir.h"

namespace nim::lumbra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<const CIniConfig> Config(std::vector<std::string> lines) {
  return std::make_shared<const CIniConfig>(lines, "GLOBAL");
}

std::vector<std::string> Files(const std::vector<MapDescriptor>& maps) {
  std::vector<std::string> files;
  for (const auto& m : maps) files.push_back(m.mapFile);
  return files;
}

// One of the first four fields counts only when a comma follows it: "u.map,1" gives the file but
// no root flag, and "nocomma" gives nothing. Blanks around a name stay part of the name, while the
// two flags are read as numbers.
TEST(MapCatalogTest, DeclarationsFillWhatTheirFieldsGive) {
  struct Case {
    const char* text;
    const char* file;
    bool root;
    const char* source;
    const char* target;
    bool python;
  } cases[] = {
      {"u.map,1,user,station,0", "u.map", true, "user", "station", false},
      {"lookup, 1,user,station,1", "lookup", true, "user", "station", true},  // blank before the digit
      {"u.map,x,user,station,1,more", "u.map", false, "user", "station", true},  // letters read as 0
      {" u.map , 0 , user , station , 0", " u.map ", false, " user ", " station ", false},
      {"u.map,1,user,station", "u.map", true, "user", "", false},  // four fields: no target
      {"u.map,1", "u.map", false, "", "", false},
      {"nocomma", "", false, "", "", false},
  };
  for (const auto& c : cases) {
    MapDescriptor m;
    MapCatalog::ParseMapDescription(m, c.text);
    EXPECT_EQ(m.mapFile, c.file) << c.text;
    EXPECT_EQ(m.rootMap, c.root) << c.text;
    EXPECT_EQ(m.sourceType, c.source) << c.text;
    EXPECT_EQ(m.targetType, c.target) << c.text;
    EXPECT_EQ(m.pythonMap, c.python) << c.text;
  }
}

TEST(MapCatalogTest, LookupsFollowKeyOrderAndFoldTypeCase) {
  // Keys sort as text, so 10 precedes 2 and B precedes a. The second line for key a and the second
  // [maps] section add nothing, which leaves five maps.
  MapCatalog catalog(Config({"[maps]", "b=b.map,0,User,station,0", "a=a.map,0,user,mailbox,0",
                             "10=ten.map,1,USER,account,0", "2=two.map,1,user,other,0", "B=B.map,0,station,user,0",
                             "a=dup.map,0,user,x,0", "[maps]", "z=ignored.map,0,user,x,0", "[Controlled Types]",
                             "1=User", "2=USER", "3=station"}));
  EXPECT_THAT(Files(catalog.Maps()), ElementsAre("ten.map", "two.map", "B.map", "a.map", "b.map"));
  EXPECT_THAT(Files(catalog.GetMapsForType("uSeR")), ElementsAre("ten.map", "two.map", "a.map", "b.map"));
  EXPECT_THAT(Files(catalog.GetMapsForType("use")), IsEmpty());
  EXPECT_EQ(catalog.FindRootMap("user").mapFile, "ten.map");
  // B.map does have station as its source, but its root flag is 0, so the search ends with an
  // empty descriptor.
  EXPECT_EQ(catalog.FindRootMap("station").mapFile, "");
  EXPECT_TRUE(catalog.IsControlledType("user"));
  EXPECT_TRUE(catalog.IsControlledType("STATION"));
  EXPECT_FALSE(catalog.IsControlledType("mailbox"));

  // Reloading replaces the former content instead of adding to it. Here user is only a target, and
  // the lookup goes by source type.
  catalog.Reload(Config({"[maps]", "a=a.map,0,mailbox,user,0"}));
  EXPECT_THAT(Files(catalog.GetMapsForType("user")), IsEmpty());
  EXPECT_FALSE(catalog.IsControlledType("user"));
}

class MapFileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MapFileTest, SectionOfTheOperationElseDefault) {
  test::TempDir home;
  const std::string eol = GetParam();
  std::string text;
  // A lone bracket is ordinary content, but the empty pair [] does not show up among the lines of
  // DEFAULT. Blank lines and lines with a semicolon are content too and must come back in place.
  for (const char* line : {"[ADD]", "a1", "", "; comment", "[MODIFY]", "[DEFAULT]", "d1", "[", "]", "d2", "[]",
                           "[add]", "lower", "[DELETED]", "x1", "x2"}) {
    text += std::string(line) + eol;
  }
  home.Write("maps/user.map", text);
  const MapCatalog catalog(Config({"[ROUTERHOME]", "home=" + home.path()}));
  MapDescriptor map;
  map.mapFile = "user.map";
  struct Case {
    const char* opType;
    std::vector<std::string> lines;
  } cases[] = {
      {"ADD", {"a1", "", "; comment"}},
      {"MODIFY", {}},  // present but empty: no fall-back
      {"SYNC", {"d1", "[", "]", "d2"}},
      {"add", {"lower"}},
      {"Add", {"d1", "[", "]", "d2"}},  // headers are case-sensitive
      {"DELETED", {"x1", "x2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog.LoadMapFile(map, c.opType), c.lines) << c.opType;

  map.mapFile = "absent.map";
  EXPECT_THAT(catalog.LoadMapFile(map, "ADD"), IsEmpty());
  map.mapFile = "user.map";
  // Without a home entry there is no folder to look in, and the result is empty, as for an absent
  // file.
  EXPECT_THAT(MapCatalog(Config({"[ROUTERHOME]", "_lookup_=X"})).LoadMapFile(map, "ADD"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(LineEnds, MapFileTest, ::testing::Values("\n", "\r\n"));

std::map<std::string, std::string> ChangeLines(const std::string& path) {
  std::map<std::string, std::string> attributes;
  for (const auto& line : SplitTextLines(test::ReadFile(path))) {
    // The split is at the first equals sign, so a value may hold more of them. Lines without one
    // are skipped, and a repeated name keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) attributes[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return attributes;
}

TEST(MapGoldenTest, MapFileTurnsAUserIntoAStation) {
  test::OdbcSandbox::Get();
  {
    odbc::Connection db(odbc::DsnConnectString(test::OdbcSandbox::DataSource()));
    db.Execute("DROP TABLE IF EXISTS reftab");
    db.Execute("CREATE TABLE reftab (scope TEXT, major_code TEXT, minor_code TEXT, value TEXT)");
    db.Execute("INSERT INTO reftab VALUES (?, ?, ?, ?)", {"site", "Engineering", "code", "ENG-7"});
  }
  reference::SetReferenceDataSource(test::OdbcSandbox::DataSource());

  const std::string golden = std::string(NIMBREL_FIXTURES) + "/golden";
  const MapCatalog catalog(
      Config({"[ROUTERHOME]", "home=" + golden, "[maps]", "1=user_station.map,1,user,station,0"}));
  const MapDescriptor map = catalog.FindRootMap("user");
  std::map<std::string, std::string> attributes = ChangeLines(golden + "/user_add.lines");
  const std::vector<std::string> rules = catalog.LoadMapFile(map, attributes["user.opType"]);
  ASSERT_FALSE(rules.empty());

  const Lexer lexer = testing::ShippedLexer();
  const std::vector<std::string> assignments = MapInterpreter(lexer).Run(rules, attributes);
  VarAssignRule assign(lexer);
  // Run can add var. entries to the attributes, so the rule must be given them after that call,
  // not before it.
  ASSERT_TRUE(assign.SetAttributes(attributes));
  ASSERT_TRUE(assign.Evaluate(assignments));
  std::string mapped;
  for (const auto& [key, value] : assign.GetResults()) mapped += key + "=" + value + "\n";
  EXPECT_EQ(mapped, test::ReadFile(golden + "/user_add.expected"));
  // The data source is set through a free function and would otherwise stay in force for later
  // tests of this process.
  reference::SetReferenceDataSource("");
}

}  // namespace
}  // namespace nim::lumbra
