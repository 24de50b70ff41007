#pragma once
// The demo interface's object for servers whose tests are about the
// server's life, not its calls: Echo answers its text, the rest does
// nothing.

#include <demo.hh>

namespace nim::test {

class EchoDemoServant : public POA_nimtest::Demo {
 public:
  char* Echo(const char* text) override { return CORBA::string_dup(text); }
  void LogLine(CORBA::Short, const char*) override {}
  void Fail() override {}
  void Notice(const char*) override {}
  void Stop() override {}
  void LogBurst(CORBA::Short, CORBA::Long) override {}
};

}  // namespace nim::test
