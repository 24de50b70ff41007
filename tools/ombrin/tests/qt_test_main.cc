// gtest over a QApplication; widget tests default to the offscreen platform.

#include <QApplication>

#include <gtest/gtest.h>

#include "support/runtime_dir.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const nim::test::ScopedRuntimeDir runtime;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Ombrin");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
