/*
 * Checks opening, symbol lookup and closing on the C library, and failure reporting on a path that
 * does not exist.
 */
#include "plugin/shared_library.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SharedLibraryTest, OpensFindsAndReportsFailures) {
  int error_number = -1;
  std::string reason;
  EXPECT_EQ(nim::plugin::OpenSharedLibrary("/no/such/libx.so", &error_number, &reason), nullptr);
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(nim::plugin::IsSharedLibraryLoaded("/no/such/libx.so"));

  // The C library is loaded in every process.
  EXPECT_TRUE(nim::plugin::IsSharedLibraryLoaded("libc.so.6"));
  // The library is already loaded, so this only adds a reference, and closing it below does not
  // unload it.
  void* libc = nim::plugin::OpenSharedLibrary("libc.so.6", &error_number, &reason);
  ASSERT_NE(libc, nullptr) << reason;
  EXPECT_NE(nim::plugin::FindSymbol(libc, "strlen"), nullptr);
  EXPECT_EQ(nim::plugin::FindSymbol(libc, "NoSuchSymbolAnywhere"), nullptr);
  EXPECT_TRUE(nim::plugin::CloseSharedLibrary(libc, &reason)) << reason;
}

}  // namespace
