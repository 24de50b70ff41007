// The switch stand-in as a program: it serves the login dialogue and ZEPL
// commands on --port and answers a line-based control port (--control-port):
//   connections   the number of sessions so far
//   commands      the commands received, one a line, then "."
//   drop          drops the current session
//   quit          ends the program
// Options: --login, --password, --switch-id, --vlk (challenge with that
// key), --lac, --reply-delay-ms, --ssh-host-key FILE (speaks SSH with that
// host key; the file is made when it does not exist).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_system.h"
#include "net/tcp.h"
#include "pbx_stand_in.h"

int main(int argc, char** argv) {
  nim::sim::PbxScript script;
  int port = 0;
  int control_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--port") {
      port = std::atoi(value.c_str());
    } else if (option == "--control-port") {
      control_port = std::atoi(value.c_str());
    } else if (option == "--login") {
      script.login = value;
    } else if (option == "--password") {
      script.password = value;
    } else if (option == "--switch-id") {
      script.switch_id = value;
    } else if (option == "--vlk") {
      script.challenge = true;
      script.vlk_key = value;
    } else if (option == "--lac") {
      script.lac_answer = value;
    } else if (option == "--ssh-host-key") {
      script.ssh_host_key = value;
    } else if (option == "--reply-delay-ms") {
      script.reply_delay = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (!script.ssh_host_key.empty() && !nim::files::IsRegularFile(script.ssh_host_key) &&
      !nim::sim::GenerateSshHostKey(script.ssh_host_key)) {
    std::fprintf(stderr, "cannot write the host key %s\n", script.ssh_host_key.c_str());
    return 1;
  }
  nim::sim::PbxStandIn stand_in(script, port);
  if (stand_in.Port() <= 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("pbx stand-in on 127.0.0.1:%d\n", stand_in.Port());
  std::fflush(stdout);
  const nim::net::ListenResult control = nim::net::ListenTcp(control_port, "127.0.0.1");
  if (control.fd < 0) {
    std::fprintf(stderr, "cannot listen on control port %d\n", control_port);
    return 1;
  }
  for (;;) {
    int error = 0;
    int peer_port = 0;
    std::string peer;
    const int fd = nim::net::AcceptTcp(control.fd, &error, &peer_port, &peer);
    if (fd < 0) return 1;
    std::string line;
    char c;
    bool quit = false;
    while (!quit && nim::net::ReceiveSome(fd, &c, 1, &error) == 1) {
      if (c != '\n') {
        if (c != '\r') line.push_back(c);
        continue;
      }
      std::string answer;
      if (line == "connections") {
        answer = std::to_string(stand_in.Connections()) + "\n";
      } else if (line == "commands") {
        for (const auto& command : stand_in.Commands()) answer += command + "\n";
        answer += ".\n";
      } else if (line == "drop") {
        stand_in.Drop();
        answer = "ok\n";
      } else if (line == "quit") {
        answer = "ok\n";
        quit = true;
      } else {
        answer = "unknown\n";
      }
      nim::net::SendSome(fd, answer.data(), answer.size(), &error);
      line.clear();
    }
    nim::net::CloseDescriptor(fd);
    if (quit) return 0;
  }
}
