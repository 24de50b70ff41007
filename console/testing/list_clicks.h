#pragma once
// Mouse gestures on the console's lists, as an operator makes them; for
// widget tests (QTest) that link the view.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include "report_list.h"

namespace nim::varnel::testing {

// Double-clicks the list's row, as the operator does.
inline void DoubleClickRow(ReportList* list, int row) {
  const QRect cell = list->visualRect(list->model()->index(row, 0));
  ASSERT_TRUE(cell.isValid());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace nim::varnel::testing
