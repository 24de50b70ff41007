// Hands a sync engine its configuration, as the administration service does
// when it initialises the sync engine, for runs without that service.
//
//   lumbra_init [ORB options] CONFIG_FILE
//
// Resolves "ZURA" in the naming service given with -ORBInitRef, sends the
// lines of CONFIG_FILE ("-" for standard input) with SyncEngine::Init and
// prints the router's reference. Exit status 0 when Init answered true.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "orb/naming.h"
#include "orb/orb_args.h"
#include "sync_engine.hh"

namespace {

bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) return false;
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  nim::orb::OrbArgs args(argc, argv);
  CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
  const std::vector<std::string> rest = args.Remaining();
  if (rest.size() != 2) {
    std::fputs("usage: lumbra_init -ORBInitRef NameService=<corbaloc> CONFIG_FILE\n", stderr);
    return 2;
  }
  std::vector<std::string> lines;
  if (!ReadLines(rest[1], &lines)) {
    std::fprintf(stderr, "cannot read %s\n", rest[1].c_str());
    return 2;
  }
  int status = 1;
  try {
    CORBA::Object_var found = nim::orb::ResolveName(orb.in(), "ZURA");
    Nim::SyncEngine_var engine = Nim::SyncEngine::_narrow(found.in());
    Nim::SeqStr config;
    config.length(static_cast<CORBA::ULong>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) config[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
    if (engine->Init(config)) {
      Nim::Router_var router = engine->GetRouter();
      CORBA::String_var ior = orb->object_to_string(router.in());
      std::printf("Init: true\nRouter: %s\n", ior.in());
      status = 0;
    } else {
      std::puts("Init: false (see the sync engine's log)");
    }
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "sync engine not reached: %s\n", ex._name());
  }
  orb->destroy();
  return status;
}
