// GetConfigurationExp of a 2,000-line DSM configuration with two includes
// and two merge-includes: through the configuration manager over an SQLite
// administration database in a temporary folder (one store read per named
// configuration), and the expansion alone over the same texts in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "admin/config/config_mgr_impl.h"
#include "admin/config/config_text.h"
#include "admin/db/installer.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// `sections` sections of `keys` keys each, a "_Root_" list of types, and
// the given include and merge sections.
Lines Text(const std::string& tag, int sections, int keys, const Lines& extra) {
  // The include sections come first, then 21 lines for the type list, then keys + 1 lines a
  // section. DSM therefore has 3 + 21 + 20 * 99 = 2004 lines.
  Lines lines = extra;
  lines.push_back("[_Root_]");
  for (int t = 1; t <= 20; ++t) lines.push_back("type" + std::to_string(t) + "=" + tag + "type" + std::to_string(t));
  for (int s = 0; s < sections; ++s) {
    lines.push_back("[section" + std::to_string(s) + "]");
    // Numbers run on across sections, so no value repeats within a text: with 98 keys, key5 of
    // section2 in DSM is dsm201 (2 * 98 + 5).
    for (int k = 0; k < keys; ++k) lines.push_back("key" + std::to_string(k) + "=" + tag + std::to_string(s * keys + k));
  }
  return lines;
}

// Built once on first use and shared by both benchmarks and main, so all work on the same texts.
// Section names overlap on purpose of the naming scheme: section0 to section4 occur in all five,
// while the tag in a value tells its origin.
const std::map<std::string, Lines>& Store() {
  static const std::map<std::string, Lines> store = {
      {"DSM", Text("dsm", 20, 98, {"[_Includes_]", "1=INC1", "2=INC2"})},
      {"INC1", Text("inc1", 10, 50, {})},
      {"INC2", Text("inc2", 10, 50, {"[_MergeIncludes_]", "1=ADD1", "2=ADD2"})},
      {"ADD1", Text("add1", 5, 20, {})},
      {"ADD2", Text("add2", 5, 20, {})},
  };
  return store;
}

void BM_ExpansionInMemory(benchmark::State& state) {
  const auto& store = Store();
  // Returns a copy of the stored lines, so the figure includes copying each text read. An id that
  // is not in the store would throw from at().
  const nim::admin::ConfigReader read = [&](const std::string& id) -> std::optional<Lines> { return store.at(id); };
  size_t lines = 0;
  for (auto _ : state) {
    auto out = nim::admin::ExpandConfiguration("DSM", read);
    lines = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines_out"] = static_cast<double>(lines);
}
BENCHMARK(BM_ExpansionInMemory)->Unit(benchmark::kMicrosecond);

std::unique_ptr<nim::admin::ConfigMgr_impl> g_manager;

// Calls the implementation object directly in this process, so no ORB call is in the figure.
// lines_out can be held against the in-memory benchmark's.
void BM_GetConfigurationExp(benchmark::State& state) {
  size_t lines = 0;
  for (auto _ : state) {
    Nim::SeqStr_var out = g_manager->GetConfigurationExp("DSM", Nim::ds);
    lines = out->length();
  }
  state.counters["lines_out"] = static_cast<double>(lines);
}
BENCHMARK(BM_GetConfigurationExp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 random(static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The random suffix keeps the folders of separate runs apart.
  const fs::path root = fs::temp_directory_path() / ("nimbrel-config-bench-" + std::to_string(random()));
  fs::create_directories(root / "odbc");
  // The driver manager reads its configuration once: set before any ODBC call.
  setenv("ODBCSYSINI", (root / "odbc").c_str(), 1);
  setenv("ODBCINI", (root / "odbc" / "user-odbc.ini").c_str(), 1);
  std::ifstream in(ADMIN_SCHEMA, std::ios::binary);
  std::ostringstream schema;
  schema << in.rdbuf();
  std::ostringstream report;
  // The installer's report is shown only when it fails.
  if (!nim::admin::InstallAdminDatabase(root.string(), schema.str(), report)) {
    std::cerr << report.str();
    fs::remove_all(root);
    return 1;
  }
  nim::admin::ConfigMgrSettings settings;
  settings.renewal_period = std::chrono::milliseconds(0);
  // With nil ORB, naming context and POA the manager is used as a plain local object.
  g_manager = std::make_unique<nim::admin::ConfigMgr_impl>(CORBA::ORB::_nil(), CosNaming::NamingContext::_nil(),
                                                           PortableServer::POA::_nil(), settings);
  size_t stored = 0;
  // The benchmark reads what is stored here, so every text, included ones too, must be in the
  // database before it runs.
  for (const auto& [id, text] : Store()) {
    Nim::SeqStr seq;
    seq.length(static_cast<CORBA::ULong>(text.size()));
    for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = text[i].c_str();
    if (!g_manager->SetConfiguration(id.c_str(), Nim::ds, seq)) {
      std::cerr << "cannot store " << id << "\n";
      return 1;
    }
    if (id == "DSM") stored = text.size();
  }
  std::cout << "DSM configuration: " << stored << " lines\n";

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The manager is a global and would otherwise outlive main; it is destroyed here, before the
  // folder holding its database is removed.
  g_manager.reset();
  fs::remove_all(root);
  return 0;
}
