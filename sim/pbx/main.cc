// The switch stand-in as a program: it serves the login dialogue and ZEPL
// commands on --port and answers a line-based control port (--control-port):
//   connections   the number of sessions so far
//   refused-logins, cut-sessions   the logins refused and the sessions cut
//                 by a drop fault so far
//   commands      the commands received, one a line, then "."
//   drop          drops the current session
//   put ZEPL KEY [NAME=VALUE ...]     stores an object, leaving no history
//   add ZEPL KEY [NAME=VALUE ...]     adds an object (with the type's
//                                     defaults) as the login "craft" would,
//                                     so the history records it
//   change ZEPL KEY NAME=VALUE ...    changes an object likewise
//   remove ZEPL KEY                   removes an object likewise
//   count ZEPL    the number of objects of the type
//   streams       the number of sessions running the notification stream
//   cut SKIP TEXT     the session is dropped after the echo of a command
//                     that begins with TEXT (blanks kept), after SKIP such
//                     commands were answered; once
//   cut-every TEXT   the session is dropped after the echo of every command
//                 beginning with TEXT; "cut-every" alone lifts it
//   cut-readback ZEPL KEY   the session is dropped after the echo of the
//                 first display of the object after its addition; once
//   refuse TEXT   later logins are refused with TEXT (sessions logged in
//                 go on); "refuse" alone takes logins again
//   login-delay MS   later logins wait this long for their prompt
//   refuse-once START TEXT   the next command beginning with START (no
//                 blanks) gets the error line TEXT instead of its answer
//   refuse-history TEXT   every history listing ("clist history") gets the
//                 error line TEXT; "refuse-history" alone lists it again
//   forget-history   the history listings leave out every record so far
//   quit          ends the program
// NAME is an attribute name of the type's entries or a field id in hex; a
// value runs up to the next NAME=, so it may hold blanks. Answers: "ok",
// a number, or "error: ..." on one line.
// Options: --login, --password, --switch-id, --vlk (challenge with that
// key), --lac, --reply-delay-ms, --ssh-host-key FILE (speaks SSH with that
// host key; the file is made when it does not exist), --config FILE (the
// driver's configuration: every type its root section names gets an object
// store), --other-login NAME (a further login, as many as needed),
// --heartbeat-ms N (date records on the notification stream), --commands
// FILE (control commands run at start, one a line; "#" starts a comment),
// --echo off (no echo of typed commands, for an untyped ZEPL session).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "files/file_system.h"
#include "net/tcp.h"
#include "pbx_stand_in.h"
#include "protocol/win_config.h"

namespace {

// The login that makes the changes of the control commands.
constexpr const char* kCraftLogin = "craft";

// Adds a store for each type the driver's configuration names; false with
// the reason when the file holds none.
bool LoadTypes(const std::string& path, nim::sim::PbxStandIn& stand_in, std::string* reason) {
  if (!nim::files::IsRegularFile(path)) {
    *reason = "cannot read " + path;
    return false;
  }
  nim::protocol::CWinConfigEx config(path.c_str(), 0);
  int loaded = 0;
  for (int n = 1; n < 100; ++n) {
    const std::string type = config.GetString("_ROOT_", ("Type" + std::to_string(n)).c_str(), "");
    if (type.empty()) continue;
    std::vector<nim::protocol::CWinConfigEx::Item> items;
    config.ReadGroup(items, type.c_str());
    std::map<std::string, std::string> keys;
    for (const auto& item : items) keys[item.key] = item.value;
    const nim::sim::PbxObjectType definition = nim::sim::PbxObjectType::FromSection(keys);
    if (definition.zepl_name.empty() || definition.key_field == 0) continue;
    stand_in.Store().AddType(definition);
    ++loaded;
  }
  if (loaded == 0) *reason = path + " names no type with a ZEPL name and a key";
  return loaded > 0;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return words;
}

// Reads "NAME=VALUE ..." from the words after the key; a word without "="
// continues the value before it.
bool ReadValues(nim::sim::PbxStandIn& stand_in, const std::string& zepl, const std::vector<std::string>& words,
                std::map<uint32_t, std::string>* values, std::string* reason) {
  uint32_t current = 0;
  for (size_t i = 3; i < words.size(); ++i) {
    const size_t equals = words[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      if (current == 0) {
        *reason = "'" + words[i] + "' is no NAME=VALUE";
        return false;
      }
      (*values)[current] += " " + words[i];
      continue;
    }
    const std::string name = words[i].substr(0, equals);
    if (!stand_in.Store().FieldOf(zepl, name, &current)) {
      *reason = "the type " + zepl + " has no field " + name;
      return false;
    }
    (*values)[current] = words[i].substr(equals + 1);
  }
  return true;
}

std::string Control(nim::sim::PbxStandIn& stand_in, nim::sim::PbxScript& script, const std::string& line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return "error: empty command";
  const std::string& verb = words[0];
  if (verb == "cut" && words.size() >= 3) {
    const size_t text = line.find(words[2], line.find(words[1]) + words[1].size());
    stand_in.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, line.substr(text), false, std::atoi(words[1].c_str()));
    return "ok";
  }
  if (verb == "cut-every") {
    if (words.size() == 1) {
      stand_in.Store().FailNext(nim::sim::PbxFault::kNone);
    } else {
      stand_in.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, line.substr(line.find(words[1])), true);
    }
    return "ok";
  }
  if (verb == "cut-readback" && words.size() == 3) {
    stand_in.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, "cdisplay " + words[1] + " " + words[2], false, 0,
                              "cadd " + words[1] + " " + words[2]);
    return "ok";
  }
  if (verb == "refuse") {
    script.reject_login_text = words.size() > 1 ? line.substr(line.find(words[1])) : std::string();
    stand_in.SetScript(script);
    return "ok";
  }
  if (verb == "login-delay" && words.size() == 2) {
    script.login_delay = std::chrono::milliseconds(std::atoi(words[1].c_str()));
    stand_in.SetScript(script);
    return "ok";
  }
  if (verb == "refuse-once" && words.size() >= 3) {
    stand_in.ReplyOnce(words[1], line.substr(line.find(words[2], line.find(words[1]) + words[1].size())) + "\r\nt\r\n");
    return "ok";
  }
  if (verb == "refuse-history") {
    stand_in.RefuseHistory(words.size() > 1 ? line.substr(line.find(words[1])) : std::string());
    return "ok";
  }
  if (verb == "forget-history" && words.size() == 1) {
    stand_in.ForgetHistory();
    return "ok";
  }
  if (verb == "connections" && words.size() == 1) return std::to_string(stand_in.Connections());
  if (verb == "refused-logins" && words.size() == 1) return std::to_string(stand_in.RefusedLogins());
  if (verb == "cut-sessions" && words.size() == 1) return std::to_string(stand_in.CutSessions());
  if (verb == "streams" && words.size() == 1) return std::to_string(stand_in.Streams());
  if (verb == "count" && words.size() == 2) return std::to_string(stand_in.Store().Count(words[1]));
  if (verb != "put" && verb != "add" && verb != "change" && verb != "remove") return "unknown";
  if (words.size() < 3) return "error: " + verb + " needs a type and a key";
  const std::string& zepl = words[1];
  const std::string& key = words[2];
  std::map<uint32_t, std::string> values;
  std::string reason;
  if (!ReadValues(stand_in, zepl, words, &values, &reason)) return "error: " + reason;
  const bool exists = stand_in.Store().Has(zepl, key);
  if (verb == "remove") {
    if (!exists) return "error: no " + zepl + " " + key;
    stand_in.Store().Remove(zepl, key);
  } else if (verb == "change") {
    if (!exists) return "error: no " + zepl + " " + key;
    if (values.empty()) return "error: change needs NAME=VALUE";
    std::map<uint32_t, std::string> all = stand_in.Store().Get(zepl, key);
    for (const auto& [id, value] : values) all[id] = value;
    stand_in.Store().Put(zepl, key, all);
  } else {
    if (verb == "add" && exists) return "error: " + zepl + " " + key + " exists";
    stand_in.Store().Put(zepl, key, stand_in.Store().WithDefaults(zepl, values));
    if (!stand_in.Store().Has(zepl, key)) return "error: no type " + zepl;
  }
  if (verb != "put") stand_in.Announce(kCraftLogin, verb, zepl, key);
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  nim::sim::PbxScript script;
  int port = 0;
  int control_port = 0;
  std::string config_path;
  std::string commands_path;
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
    } else if (option == "--echo") {
      script.echo = value != "off";
    } else if (option == "--config") {
      config_path = value;
    } else if (option == "--other-login") {
      script.other_logins.push_back(value);
    } else if (option == "--heartbeat-ms") {
      script.heartbeat_interval = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else if (option == "--commands") {
      commands_path = value;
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
  std::string reason;
  if (!config_path.empty() && !LoadTypes(config_path, stand_in, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  if (!commands_path.empty()) {
    std::ifstream commands(commands_path);
    if (!commands) {
      std::fprintf(stderr, "cannot read %s\n", commands_path.c_str());
      return 1;
    }
    std::string line;
    for (int number = 1; std::getline(commands, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(' ') == std::string::npos || line[line.find_first_not_of(' ')] == '#') continue;
      const std::string answer = Control(stand_in, script, line);
      if (answer != "ok") {
        std::fprintf(stderr, "%s:%d: %s\n", commands_path.c_str(), number, answer.c_str());
        return 1;
      }
    }
  }
  const nim::net::ListenResult control = nim::net::ListenTcp(control_port, "127.0.0.1");
  if (control.fd < 0) {
    std::fprintf(stderr, "cannot listen on control port %d\n", control_port);
    return 1;
  }
  // Said once both ports listen.
  std::printf("pbx stand-in on 127.0.0.1:%d, control port %d\n", stand_in.Port(), control.local_port);
  std::fflush(stdout);
  // Each control connection is served by a thread of its own, so one that
  // stays open keeps no other waiting; the commands themselves run one at
  // a time. Past kMaxControlConnections at once a connection is told so
  // and closed.
  constexpr int kMaxControlConnections = 16;
  std::mutex command_lock;
  std::atomic<int> open_connections{0};
  std::atomic<bool> quitting{false};
  for (;;) {
    int error = 0;
    int peer_port = 0;
    std::string peer;
    const int fd = nim::net::AcceptTcp(control.fd, &error, &peer_port, &peer);
    if (fd < 0) return quitting ? 0 : 1;
    if (open_connections.load() >= kMaxControlConnections) {
      const std::string busy = "error: too many control connections\n";
      nim::net::SendSome(fd, busy.data(), busy.size(), &error);
      nim::net::CloseDescriptor(fd);
      continue;
    }
    ++open_connections;
    std::thread([fd, &stand_in, &script, &command_lock, &open_connections, &quitting, listener = control.fd] {
      int error = 0;
      std::string line;
      char c;
      while (nim::net::ReceiveSome(fd, &c, 1, &error) == 1) {
        if (c != '\n') {
          if (c != '\r') line.push_back(c);
          continue;
        }
        std::string answer;
        bool quit = false;
        {
          std::lock_guard<std::mutex> hold(command_lock);
          if (line == "commands") {
            for (const auto& command : stand_in.Commands()) answer += command + "\n";
            answer += ".\n";
          } else if (line == "drop") {
            stand_in.Drop();
            answer = "ok\n";
          } else if (line == "quit") {
            answer = "ok\n";
            quit = true;
          } else {
            answer = Control(stand_in, script, line) + "\n";
          }
        }
        nim::net::SendSome(fd, answer.data(), answer.size(), &error);
        if (quit) {
          // The accept loop ends, and with it the program.
          quitting = true;
          ::shutdown(listener, SHUT_RDWR);
          break;
        }
        line.clear();
      }
      nim::net::CloseDescriptor(fd);
      --open_connections;
    }).detach();
  }
}
