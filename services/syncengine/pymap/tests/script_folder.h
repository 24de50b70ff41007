#pragma once
// Map scripts for tests: a folder of the test process on the interpreter's
// module path, and the CD class that most scripts share. Tests give their
// scripts names of their own, because loaded modules stay loaded.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/embedded_python.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {

// A CD object that keeps its lines, and getInputCD.
constexpr char kCdClass[] =
    "class CD:\n"
    "    def __init__(self, lines=None):\n"
    "        self.lines = lines or []\n"
    "    def setCDData(self, lines):\n"
    "        self.lines = lines\n"
    "    def getCDData(self):\n"
    "        return self.lines\n"
    "def getInputCD():\n"
    "    return CD()\n";

class ScriptFolder {
 public:
  // Removed when the test program ends.
  static nim::test::TempDir& Get() {
    static nim::test::TempDir dir("scripts");
    return dir;
  }
  // Starts the interpreter and puts the folder on its module path.
  static void Prepare() {
    ASSERT_TRUE(python::StartInterpreter());
    python::GilHold gil;
    ASSERT_TRUE(python::AddModuleFolder(Get().path()));
  }
  static void Write(const std::string& module, const std::string& text) {
    std::ofstream out(Get().File(module + ".py"), std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
  }
};

}  // namespace nim::lumbra::testing
