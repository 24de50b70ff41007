/*
 * Turns a command line written for another ORB into one that omniORB accepts. PrepareOrbArgs
 * filters and rewrites the arguments and adds time-out defaults, while UseImrValue reads an option
 * that this filtering removes, so it must be given the unfiltered arguments. OrbArgs runs both,
 * keeps the resulting strings and exposes them as argc and argv.
 */
#include "orb/orb_args.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nim::orb {
namespace {

constexpr const char* kIiopLoc = "iioploc://";

// Options of other ORBs that this ORB refuses; each takes one value.
const char* const kForeignOptionsWithValue[] = {
    "-ORBUseIMR",         "-ORBDebugLevel",         "-ORBSvcConf",
    "-ORBSvcConfDirective", "-ORBDottedDecimalAddresses", "-ORBObjRefStyle",
    "-ORBLogFile",        "-ORBImplRepoServicePort", "-ORBNameServicePort",
    "-ORBListenEndpoints", "-ORBEndpoint",           "-ORBNoServerSideNameLookups",
    "-ORBConcurrency",    "-ORBCollocation",         "-ORBCollocationStrategy",
    "-ORBMulticastDiscoveryEndpoint",
    "-ORBStdProfileComponents",
};

bool IsForeignOption(const std::string& arg) {
  return std::any_of(std::begin(kForeignOptionsWithValue), std::end(kForeignOptionsWithValue),
                     [&](const char* opt) { return arg == opt; });
}

bool HasOption(const std::vector<std::string>& args, const char* name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

std::string RewriteIiopLoc(const std::string& text) {
  const auto at = text.find(kIiopLoc);
  if (at == std::string::npos) return text;
  const std::string head = text.substr(0, at);
  const std::string rest = text.substr(at + std::strlen(kIiopLoc));
  const auto slash = rest.find('/');
  const std::string addrs = rest.substr(0, slash);
  // The key keeps its leading slash; with no slash, all the rest is addresses and the key is
  // empty.
  const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash);
  // corbaloc wants every address of a list introduced by its protocol, ":"
  // standing for IIOP.
  std::string out = head + "corbaloc:";
  size_t start = 0;
  bool first = true;
  while (true) {
    const auto comma = addrs.find(',', start);
    if (!first) out += ',';
    out += ':';
    out += addrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    first = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out + key;
}

std::vector<std::string> PrepareOrbArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  for (size_t i = 0; i < args.size(); ++i) {
    // Index 0 is the program name and is kept whatever it says.
    if (i > 0 && IsForeignOption(args[i])) {
      // Drop the value too, unless it is missing or is itself an option.
      if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) ++i;
      continue;
    }
    out.push_back(RewriteIiopLoc(args[i]));
  }
  if (out.empty()) out.emplace_back("nimbrel");
  // Only the option's presence is checked, so a value the caller gave stands, whatever it is.
  if (!HasOption(out, "-ORBsupportPerThreadTimeOut")) {
    out.emplace_back("-ORBsupportPerThreadTimeOut");
    out.emplace_back("1");
  }
  if (!HasOption(out, "-ORBclientConnectTimeOutPeriod")) {
    // A dead host must fail a call, not hang it.
    out.emplace_back("-ORBclientConnectTimeOutPeriod");
    out.emplace_back("10000");
  }
  return out;
}

int UseImrValue(const std::vector<std::string>& args) {
  int value = 0;
  // Stopping one short of the end means an option without a value is ignored and an earlier result
  // stands.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "-ORBUseIMR") continue;
    const std::string& text = args[i + 1];
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 0 to 1000. Anything else resets the result, so "1"
    // followed by a later "2x" gives 0.
    value = !text.empty() && end != nullptr && *end == '\0' && n >= 0 && n <= 1000 ? static_cast<int>(n) : 0;
  }
  return value;
}

OrbArgs::OrbArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  storage_ = PrepareOrbArgs(args);
  use_imr_ = UseImrValue(args);
  Build();
}

OrbArgs::OrbArgs(const std::vector<std::string>& args)
    : storage_(PrepareOrbArgs(args)), use_imr_(UseImrValue(args)) {
  Build();
}

// The pointers lead into the strings of storage_, so storage_ must not change once this has run.
void OrbArgs::Build() {
  ptrs_.clear();
  for (auto& s : storage_) ptrs_.push_back(s.data());
  // argv ends with a null pointer by convention; argc_ does not count it.
  ptrs_.push_back(nullptr);
  argc_ = static_cast<int>(storage_.size());
}

// Reads the pointers rather than storage_, which still holds the options ORB_init has taken out of
// argv.
std::vector<std::string> OrbArgs::Remaining() const {
  std::vector<std::string> out;
  for (int i = 0; i < argc_; ++i) out.emplace_back(ptrs_[static_cast<size_t>(i)]);
  return out;
}

}  // namespace nim::orb
