// The sync-engine and DSM pages on Qt's offscreen platform: their controls,
// rights, forwarding and the poll check box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin_pages.h"
#include "report_list.h"
#include "tool_launchers.h"

namespace nim::varnel {
namespace {

const int kSEButtons[] = {1001, 1002, 1003, 1004, 1031, 1005};
const int kDSMButtons[] = {1018, 1007, 1006, 1013, 1022, 1016, 1019, 1017, 1008, 1023, 1014, 1102, 1704};

// Clicks 6 sync-engine and 13 DSM buttons and compares the 19 recorded ids as one vector, so a
// wrong id, a missing one or a double send fails alike.
TEST(AdminPages, EveryButtonForwardsItsOwnId) {
  std::vector<int> sent;
  // Writes to sent by reference, so sent has to outlive both pages.
  CommandForward forward = [&](int id) { sent.push_back(id); };
  CSEPage se(nullptr, forward);
  CDSMPage dsm(forward);
  dsm.Button(1704)->setEnabled(true);  // cancel starts disabled
  std::vector<int> expected;
  for (int id : kSEButtons) {
    ASSERT_NE(se.Button(id), nullptr) << id;
    // click() does nothing on a disabled button, so each one is enabled first whatever its start
    // state.
    se.Button(id)->setEnabled(true);
    se.Button(id)->click();
    expected.push_back(id);
  }
  for (int id : kDSMButtons) {
    ASSERT_NE(dsm.Button(id), nullptr) << id;
    dsm.Button(id)->setEnabled(true);
    dsm.Button(id)->click();
    expected.push_back(id);
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(se.list()->property("controlId").toInt(), 1000);
  EXPECT_EQ(dsm.list()->property("controlId").toInt(), 1012);
  EXPECT_EQ(se.list()->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(dsm.list()->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(dsm.list()->selectionBehavior(), QAbstractItemView::SelectRows);
}

TEST(AdminPages, StartStateAndThePollCheckBox) {
  std::vector<int> sent;
  CDSMPage dsm([&](int id) { sent.push_back(id); });
  EXPECT_EQ(dsm.intervalEdit()->text(), "30");
  EXPECT_FALSE(dsm.Button(1704)->isEnabled()) << "cancel starts disabled";
  EXPECT_TRUE(dsm.stepText()->text().isEmpty());
  dsm.pollCheck()->click();
  EXPECT_TRUE(dsm.pollCheck()->isChecked());
  EXPECT_FALSE(dsm.intervalEdit()->isEnabled()) << "checking disables the edit";
  dsm.pollCheck()->click();
  EXPECT_TRUE(dsm.intervalEdit()->isEnabled()) << "unchecking enables it";
  // Both clicks forward 1101, checking and unchecking alike. The exact match also shows that
  // building the page forwards nothing.
  EXPECT_EQ(sent, (std::vector<int>{1101, 1101}));
}

// Gives the two pages one set of rights that differs between them, so a page that read the other's
// rights would show the wrong buttons enabled.
TEST(AdminPages, RightsGovernOnlyTheirOwnPage) {
  CSecurityRights rights;
  DefineRights(rights);
  // Every DSM right allowed but Run All; of the SE rights only Activate.
  std::vector<std::string> names;
  rights.GetNames(&names);
  for (const std::string& name : names) {
    // rfind at position 0 is a prefix test: it takes names that begin with DSM, not those that
    // hold it further on.
    if (name.rfind("DSM", 0) == 0 && name != "DSM.LIFE.RUNALL") rights.SetAllowed({name, -1, true});
  }
  rights.SetAllowed({"SE.LIFE.ACTIVATE", -1, true});
  // The pages get no forward, as their buttons are only looked at here and never clicked.
  CSEPage se(nullptr, nullptr, rights);
  CDSMPage dsm(nullptr, rights);
  EXPECT_FALSE(dsm.Button(1019)->isEnabled()) << "Run All without DSM.LIFE.RUNALL";
  for (int id : {1018, 1007, 1006, 1013, 1022, 1016, 1017, 1008, 1023, 1014}) EXPECT_TRUE(dsm.Button(id)->isEnabled()) << id;
  EXPECT_TRUE(dsm.Button(1102)->isEnabled()) << "Refresh has no right";
  EXPECT_TRUE(se.Button(1001)->isEnabled());
  for (int id : {1002, 1003, 1004, 1031, 1005}) EXPECT_FALSE(se.Button(id)->isEnabled()) << id;
  // The list stays usable although five of the six buttons above are disabled.
  EXPECT_TRUE(se.list()->isEnabled());
}

TEST(ReportListTest, ColumnsRowsImagesAndSelection) {
  ReportList list(1012, true);
  list.SetColumns({{"DSM Name", QString(18, 'n')}, {"Status", "nnnnnnnnnnn."}});
  const QFontMetrics metrics(list.font());
  EXPECT_GE(list.columnWidth(0), metrics.horizontalAdvance(QString(18, 'n')));
  // Column 0 has the longer sample and also 16 more pixels for its image.
  EXPECT_GT(list.columnWidth(0), list.columnWidth(1));
  list.SetRows({{"A", "Running"}, {"B", "Offline"}}, {3, 0});
  EXPECT_EQ(list.RowCount(), 2);
  EXPECT_EQ(list.Text(1, 1), "Offline");
  EXPECT_EQ(list.Image(0), 3);
  // The image comes first, then the row: this puts the error image on row 0.
  list.SetRowImage(2, 0);
  EXPECT_EQ(list.Image(0), 2);
  EXPECT_EQ(list.Text(0, 1), "Running") << "only the image changes";
  list.SelectRows({0, 1});
  EXPECT_EQ(list.SelectedRows(), (std::vector<int>{0, 1}));
  // Columns set again replace the old ones and drop the rows.
  list.SetColumns({{"Engine Name", QString(17, 'n')}});
  EXPECT_EQ(list.RowCount(), 0);
  EXPECT_EQ(list.items()->columnCount(), 1);
  EXPECT_EQ(StateImages().size(), 4u);
  for (int id : {149, 147, 148, 146}) EXPECT_FALSE(StateIcon(id).isNull()) << id;
  // 150 lies next to the known numbers but falls to the default case, which gives a null icon.
  EXPECT_TRUE(StateIcon(150).isNull());
}

TEST(ToolLaunchersTest, LaunchesOnlyRegisteredTools) {
  // A local table and not Instance(), so nothing registered here reaches the shared one.
  ToolLaunchers table;
  int opened = 0;
  EXPECT_FALSE(table.Launch(1034, {}));
  table.Register(1034, [&](const ToolContext&) { ++opened; });
  EXPECT_TRUE(table.Has(1034));
  EXPECT_TRUE(table.Launch(1034, {}));
  EXPECT_EQ(opened, 1);
  table.Unregister(1034);
  EXPECT_FALSE(table.Launch(1034, {}));
  // Still 1: after Unregister the second Launch returned false without running the launcher.
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace nim::varnel
