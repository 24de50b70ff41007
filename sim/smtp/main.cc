// smtp_stand_in [--port N] [--refuse-logins N] [--fault stall-greeting|stall-data|drop]
// Serves SMTP on 127.0.0.1, prints the port, and prints every message it
// accepts as a block of lines ended by a line holding one ".", until its
// standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "smtp_stand_in.h"

int main(int argc, char** argv) {
  int port = 0;
  int refuse = 0;
  auto fault = nim::sim::SmtpStandIn::Fault::kNone;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--port") {
      port = std::atoi(value.c_str());
    } else if (option == "--refuse-logins") {
      refuse = std::atoi(value.c_str());
    } else if (option == "--fault" && value == "stall-greeting") {
      fault = nim::sim::SmtpStandIn::Fault::kStallAfterGreeting;
    } else if (option == "--fault" && value == "stall-data") {
      fault = nim::sim::SmtpStandIn::Fault::kStallAtData;
    } else if (option == "--fault" && value == "drop") {
      fault = nim::sim::SmtpStandIn::Fault::kDropAtGreeting;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--refuse-logins N] [--fault stall-greeting|stall-data|drop]\n",
                   argv[0]);
      return 2;
    }
  }
  nim::sim::SmtpStandIn server(port);
  server.RefuseLogins(refuse);
  server.SetFault(fault);
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  size_t shown = 0;
  std::string ignored;
  // Each line of input prints what arrived since; end of input stops.
  while (std::getline(std::cin, ignored)) {
    const auto messages = server.Messages();
    for (; shown < messages.size(); ++shown) {
      std::printf("from %s\n", messages[shown].mailFrom.c_str());
      for (const auto& to : messages[shown].rcptTo) std::printf("to %s\n", to.c_str());
      std::printf("%s.\n", messages[shown].data.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
