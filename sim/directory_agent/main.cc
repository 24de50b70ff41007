// directory_agent: the trigger agent's watching role for demonstrations and
// tests of other processes. It reads LDIF change records (from the files
// named, or from standard input, one record at a time as each is ended by a
// blank line), asks the driver about each, applies accepted ones to the
// directory as the user, and prints one VERDICT line per change.
//
//   directory_agent --driver HOST:PORT --ldap URL --user DN --password PW
//                   [--timeout MS] [--malformed short|huge|noterm|longuser|pastbody]
//                   [--fields-of-interest NAME,NAME...] [--log FILE] [FILE...]
//
// The fields of interest are attributes a modify sends even when it leaves
// them unchanged (with their current values, modification type 3), as a
// trigger with fields of interest does.
//
// The password may come from the environment variable
// NIMBREL_AGENT_PASSWORD instead, so that it does not show in process lists.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "directory_agent.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "directory_agent: %s\nusage: directory_agent --driver HOST:PORT --ldap URL --user DN --password PW "
               "[--timeout MS] [--malformed KIND] [--fields-of-interest NAME,NAME...] [--log FILE] [FILE...]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nim::agent;
  DirectoryAgent::Options options;
  std::string user, log_path, malformed_name;
  const char* env_password = std::getenv("NIMBREL_AGENT_PASSWORD");
  std::string password = env_password ? env_password : "";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--driver" && (value = next())) {
      const std::string hp = value;
      const size_t colon = hp.rfind(':');
      if (colon == std::string::npos) return Usage("--driver wants HOST:PORT");
      options.driver_host = hp.substr(0, colon);
      options.driver_port = std::atoi(hp.c_str() + colon + 1);
    } else if (arg == "--ldap" && (value = next())) {
      options.ldap_url = value;
    } else if (arg == "--user" && (value = next())) {
      user = value;
    } else if (arg == "--password" && (value = next())) {
      password = value;
    } else if (arg == "--timeout" && (value = next())) {
      options.verdict_timeout = std::chrono::milliseconds(std::atol(value));
    } else if (arg == "--malformed" && (value = next())) {
      malformed_name = value;
    } else if (arg == "--fields-of-interest" && (value = next())) {
      std::istringstream names(value);
      for (std::string name; std::getline(names, name, ',');) {
        if (!name.empty()) options.fields_of_interest.push_back(name);
      }
    } else if (arg == "--log" && (value = next())) {
      log_path = value;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage(("unknown or incomplete option " + arg).c_str());
    } else {
      files.push_back(arg);
    }
  }
  if (options.ldap_url.empty() || user.empty() || options.driver_port <= 0) {
    return Usage("--driver, --ldap and --user are required");
  }
  Malformed malformed{};
  const bool send_malformed = !malformed_name.empty();
  if (send_malformed && !MalformedFromName(malformed_name, &malformed)) return Usage("unknown --malformed kind");

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) return Usage("cannot open the log file");
  }
  DirectoryAgent agent(options);
  int failures = 0;
  auto submit = [&](const std::string& text) {
    std::vector<LdifChange> changes;
    std::string error;
    if (!ParseLdif(text, &changes, &error)) {
      std::fprintf(stderr, "directory_agent: %s\n", error.c_str());
      ++failures;
      return;
    }
    for (const auto& change : changes) {
      const auto outcome = send_malformed ? agent.SubmitMalformed(change, user, password, malformed)
                                          : agent.Submit(change, user, password);
      const std::string line = DescribeOutcome(outcome);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (log) log << line << std::endl;
      if (outcome.verdict.kind != Verdict::kAccepted || !outcome.applied) ++failures;
    }
  };

  if (files.empty()) files.push_back("-");
  for (const auto& file : files) {
    if (file != "-") {
      std::ifstream in(file);
      if (!in) {
        std::fprintf(stderr, "directory_agent: cannot read %s\n", file.c_str());
        ++failures;
        continue;
      }
      std::ostringstream text;
      text << in.rdbuf();
      submit(text.str());
      continue;
    }
    // Standard input: each record goes out as soon as a blank line ends it,
    // so an operator can type changes and watch each verdict.
    std::string record, line;
    while (std::getline(std::cin, line)) {
      if (line.empty() || line == "\r") {
        if (!record.empty()) submit(record);
        record.clear();
      } else {
        record += line + "\n";
      }
    }
    if (!record.empty()) submit(record);
  }
  return failures == 0 ? 0 : 1;
}
