// um_system: the messaging system's stand-in. It acts on the messaging
// directory as its administrator, the way the messaging system does: every
// change of a subscriber or class of service raises the directory's
// sequence number and writes that number into the changed entry. It also
// pokes a driver's poke port, well-formed or not. Commands come one a line
// from a file or standard input; each action and the bytes a poke got back
// are printed, one line each.
//
// Usage: um_system --url ldap://127.0.0.1:PORT --bind-dn DN --password PW
//          [--key KEYMATERIAL] [--subscribers ou=subscribers,o=um]
//          [--cos ou=cos,o=um] --sub-seq DN --cos-seq DN [COMMAND-FILE]
//
// Commands:
//   sub-add MAILBOX [name=value ...]    a subscriber (nodeID 0 unless given)
//   sub-change MAILBOX name=value ...
//   sub-renumber MAILBOX NEWMAILBOX     the subscriber's mailbox number changes
//   sub-tombstone MAILBOX
//   sub-password MAILBOX PLAIN          the stored 17-byte form
//   cos-add COS [name=value ...] | cos-change COS name=value ... | cos-tombstone COS
//   sub-skip | cos-skip                 raise the number, no entry carries it
//   sub-set N | cos-set N               set the number (no entry changes)
//   poke PORT [word|other|short|bad-digits|empty|silent] [HOST]
//   sleep MS
// A value with spaces is written in double quotes: cn="Alan Turing".
#include <ldap.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/password_protection.h"

namespace {

constexpr long long kWrap = 100000000;

struct Settings {
  std::string url, bind_dn, password, key, subscribers = "ou=subscribers,o=um", cos = "ou=cos,o=um";
  std::string sub_seq, cos_seq;
};

class Directory {
 public:
  explicit Directory(const Settings& s) : s_(s) {}
  ~Directory() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  bool Open(std::string* error) {
    if (ldap_initialize(&ld_, s_.url.c_str()) != LDAP_SUCCESS) return Fail(error, "bad url");
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval credential{static_cast<ber_len_t>(s_.password.size()), const_cast<char*>(s_.password.data())};
    const int rc = ldap_sasl_bind_s(ld_, s_.bind_dn.c_str(), LDAP_SASL_SIMPLE, &credential, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return Fail(error, ldap_err2string(rc));
    return true;
  }
  // The number the sequence entry holds; -1 when it cannot be read.
  long long ReadNumber(const std::string& dn, const char* attribute) {
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    LDAPMessage* result = nullptr;
    long long value = -1;
    if (ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 0,
                          &result) == LDAP_SUCCESS) {
      LDAPMessage* entry = ldap_first_entry(ld_, result);
      berval** values = entry ? ldap_get_values_len(ld_, entry, attribute) : nullptr;
      if (values && values[0]) value = std::atoll(std::string(values[0]->bv_val, values[0]->bv_len).c_str());
      if (values) ldap_value_free_len(values);
    }
    if (result) ldap_msgfree(result);
    return value < 0 ? 0 : value;
  }
  // Replaces (or with add, adds) attributes of dn; values are raw bytes.
  int Write(const std::string& dn, const std::vector<std::pair<std::string, std::string>>& attributes, bool add) {
    std::vector<berval> values(attributes.size());
    std::vector<std::vector<berval*>> value_lists(attributes.size());
    std::vector<LDAPMod> mods(attributes.size());
    std::vector<LDAPMod*> list;
    for (size_t i = 0; i < attributes.size(); ++i) {
      values[i].bv_len = attributes[i].second.size();
      values[i].bv_val = const_cast<char*>(attributes[i].second.data());
      value_lists[i] = {&values[i], nullptr};
      mods[i].mod_op = (add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE) | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char*>(attributes[i].first.c_str());
      mods[i].mod_bvalues = value_lists[i].data();
      list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    return add ? ldap_add_ext_s(ld_, dn.c_str(), list.data(), nullptr, nullptr)
               : ldap_modify_ext_s(ld_, dn.c_str(), list.data(), nullptr, nullptr);
  }

  // Whether dn stands and carries umTombstone=1; false too when it is absent.
  bool Tombstoned(const std::string& dn) {
    char attribute[] = "umTombstone";
    char* attrs[] = {attribute, nullptr};
    LDAPMessage* result = nullptr;
    bool tombstoned = false;
    if (ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(umTombstone=1)", attrs, 0, nullptr, nullptr, nullptr, 0,
                          &result) == LDAP_SUCCESS) {
      tombstoned = ldap_first_entry(ld_, result) != nullptr;
    }
    if (result) ldap_msgfree(result);
    return tombstoned;
  }

  int Delete(const std::string& dn) { return ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr); }

  int Rename(const std::string& dn, const std::string& new_rdn) {
    return ldap_rename_s(ld_, dn.c_str(), new_rdn.c_str(), nullptr, 1, nullptr, nullptr);
  }

 private:
  static bool Fail(std::string* error, const char* text) {
    *error = text;
    return false;
  }
  const Settings& s_;
  LDAP* ld_ = nullptr;
};

// The words of a command line; double quotes keep spaces inside a word and are dropped.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Sends one poke and gathers what comes back until the peer closes (3 s at most).
std::string Poke(const std::string& host, int port, const std::string& kind) {
  std::string bytes;
  if (kind == "word") bytes = std::string("11quillopoke\0", 13);
  else if (kind == "other") bytes = "05hello";
  else if (kind == "short") bytes = std::string("20quillopoke\0", 13);
  else if (kind == "bad-digits") bytes = "x1";
  else if (kind == "empty") bytes = "00";
  else if (kind != "silent") return "FAIL poke: unknown kind " + kind;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return "FAIL poke " + kind + ": cannot connect";
  }
  if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return "FAIL poke " + kind + ": send";
  }
  // A short poke ends its side, as a peer that closes early does.
  if (kind == "short") shutdown(fd, SHUT_WR);
  std::string reply;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return "POKE " + kind + " sent " + std::to_string(bytes.size()) + " got " + Hex(reply) +
         (closed ? " closed" : " open");
}

class System {
 public:
  System(const Settings& s, Directory& d) : s_(s), d_(d) {}

  std::string Run(const std::string& line) {
    std::vector<std::string> args = Words(line);
    if (args.empty()) return "FAIL empty command";
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "sleep" && args.size() == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[0].c_str())));
      return "OK sleep";
    }
    if (command == "poke" && !args.empty()) {
      return Poke(args.size() > 2 ? args[2] : "127.0.0.1", std::atoi(args[0].c_str()), args.size() > 1 ? args[1] : "word");
    }
    const bool sub = command.rfind("sub-", 0) == 0;
    const bool cos = command.rfind("cos-", 0) == 0;
    if (!sub && !cos) return "FAIL unknown command: " + line;
    const std::string action = command.substr(4);
    const std::string& seq_dn = sub ? s_.sub_seq : s_.cos_seq;
    const char* seq_attr = sub ? "subSeqNo" : "cosSeqNo";
    if (action == "set" && args.size() == 1) {
      const long long n = std::atoll(args[0].c_str()) % kWrap;
      const int rc = d_.Write(seq_dn, {{seq_attr, std::to_string(n)}}, false);
      return Result(rc, command + " " + std::to_string(n));
    }
    const long long next = (d_.ReadNumber(seq_dn, seq_attr) + 1) % kWrap;
    if (action == "skip") return Result(d_.Write(seq_dn, {{seq_attr, std::to_string(next)}}, false), command + " " + std::to_string(next));
    if (args.empty()) return "FAIL " + command + ": which entry?";
    const std::string key = args[0];
    const std::string dn = (sub ? "MailboxNumber=" : "cos=") + key + "," + (sub ? s_.subscribers : s_.cos);
    std::vector<std::pair<std::string, std::string>> attributes = {{seq_attr, std::to_string(next)}};
    // A tombstone marks an entry removed: a new one may take its number (the
    // tombstone gives way), and no later change is written into it.
    const bool tombstoned = d_.Tombstoned(dn);
    if (tombstoned && action != "add") return "FAIL " + command + " " + key + ": the entry is tombstoned";
    if (tombstoned) {
      const int rc = d_.Delete(dn);
      if (rc != LDAP_SUCCESS) return Result(rc, command + " " + key + " (its tombstone)");
    }
    if (action == "renumber" && sub && args.size() == 2) {
      const std::string target = "MailboxNumber=" + args[1] + "," + s_.subscribers;
      if (d_.Tombstoned(target)) {
        const int rc = d_.Delete(target);
        if (rc != LDAP_SUCCESS) return Result(rc, command + " " + args[1] + " (its tombstone)");
      }
    }
    bool add = false;
    if (action == "add") {
      add = true;
      attributes.push_back({"objectClass", sub ? "umSubscriber" : "umClassOfService"});
      attributes.push_back({sub ? "MailboxNumber" : "cos", key});
      bool node_given = false;
      for (size_t i = 1; i < args.size(); ++i) node_given = node_given || args[i].rfind("nodeID=", 0) == 0;
      if (!node_given) attributes.push_back({"nodeID", "0"});
    } else if (action == "renumber" && sub && args.size() == 2) {
      // The mailbox number names the entry: the entry is renamed, then carries the number.
      const std::string rdn = "MailboxNumber=" + args[1];
      const int renamed = d_.Rename(dn, rdn);
      if (renamed != LDAP_SUCCESS) return Result(renamed, command + " " + key);
      const std::string new_dn = rdn + "," + s_.subscribers;
      const int rc = d_.Write(new_dn, attributes, false);
      if (rc != LDAP_SUCCESS) return Result(rc, command + " " + args[1]);
      return Result(d_.Write(seq_dn, {{seq_attr, std::to_string(next)}}, false),
                    command + " " + args[1] + " " + std::to_string(next));
    } else if (action == "tombstone") {
      attributes.push_back({"umTombstone", "1"});
    } else if (action == "password" && sub && args.size() == 2) {
      std::string stored;
      if (nim::um::EncryptPassword(s_.key, args[1], &stored) != nim::um::PasswordResult::kOk) {
        return "FAIL " + command + ": the password does not fit";
      }
      attributes.push_back({"password", stored});
      args.pop_back();
    } else if (action != "change") {
      return "FAIL unknown command: " + line;
    }
    for (size_t i = 1; i < args.size(); ++i) {
      const size_t eq = args[i].find('=');
      if (eq == std::string::npos) return "FAIL " + command + ": " + args[i] + " is not name=value";
      attributes.push_back({args[i].substr(0, eq), args[i].substr(eq + 1)});
    }
    // The entry first, then the number that announces it.
    const int rc = d_.Write(dn, attributes, add);
    if (rc != LDAP_SUCCESS) return Result(rc, command + " " + key);
    return Result(d_.Write(seq_dn, {{seq_attr, std::to_string(next)}}, false),
                  command + " " + key + " " + std::to_string(next));
  }

 private:
  static std::string Result(int rc, const std::string& what) {
    return rc == LDAP_SUCCESS ? "OK " + what : "FAIL " + what + ": " + ldap_err2string(rc);
  }
  const Settings& s_;
  Directory& d_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--url") s.url = value();
    else if (arg == "--bind-dn") s.bind_dn = value();
    else if (arg == "--password") s.password = value();
    else if (arg == "--key") s.key = value();
    else if (arg == "--subscribers") s.subscribers = value();
    else if (arg == "--cos") s.cos = value();
    else if (arg == "--sub-seq") s.sub_seq = value();
    else if (arg == "--cos-seq") s.cos_seq = value();
    else file = arg;
  }
  if (s.key.empty()) s.key = s.password;
  if (s.url.empty() || s.sub_seq.empty() || s.cos_seq.empty()) {
    std::cerr << "usage: um_system --url URL --bind-dn DN --password PW --sub-seq DN --cos-seq DN [FILE]\n";
    return 2;
  }
  Directory directory(s);
  std::string error;
  if (!directory.Open(&error)) {
    std::cout << "FAIL connect: " << error << std::endl;
    return 1;
  }
  System system(s, directory);
  std::ifstream in_file;
  if (!file.empty()) {
    in_file.open(file);
    if (!in_file) {
      std::cerr << "cannot read " << file << "\n";
      return 2;
    }
  }
  std::istream& in = file.empty() ? std::cin : in_file;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::cout << system.Run(line) << std::endl;
  }
  return 0;
}
