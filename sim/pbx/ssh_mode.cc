// The stand-in's SSH mode: libssh's server side on the accepted
// connection, and a bridge that carries the shell's bytes to the same
// dialogue the telnet mode runs, over a socket pair.

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "net/tcp.h"
#include "pbx_stand_in.h"

namespace nim::sim {

// Writes an Ed25519 key without a passphrase, because ServeSsh() gives libssh only the file name.
// The key object is freed whether or not the export worked.
bool GenerateSshHostKey(const std::string& path) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return false;
  const bool ok = ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()) == SSH_OK;
  ssh_key_free(key);
  return ok;
}

namespace {

// Password login, a session channel, a terminal and a shell; the channel
// or null.
ssh_channel Handshake(ssh_session session, const PbxScript& script, std::vector<std::string>* passwords,
                      std::mutex* mutex, std::string* login) {
  // The key exchange has to be finished before any message can be fetched. The loop then takes the
  // client through login, channel and shell in that order; the terminal request is optional, and a
  // session that ends before the shell request gives null.
  if (ssh_handle_key_exchange(session) != SSH_OK) return nullptr;
  bool authenticated = false;
  ssh_channel channel = nullptr;
  bool shell = false;
  while (!shell) {
    ssh_message message = ssh_message_get(session);
    if (message == nullptr) break;
    const int type = ssh_message_type(message);
    const int subtype = ssh_message_subtype(message);
    bool replied = false;
    if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
      const char* user = ssh_message_auth_user(message);
      // The message interface is the simple server API this stand-in needs;
      // libssh marks it deprecated in favour of callbacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      const char* password = ssh_message_auth_password(message);
#pragma GCC diagnostic pop
      {
        std::lock_guard<std::mutex> lock(*mutex);
        // Kept before the check, so SshPasswords() also lists refused ones; a missing password is
        // kept as an empty string.
        passwords->push_back(password != nullptr ? password : "");
      }
      const bool known = user != nullptr && (script.login == user || std::find(script.other_logins.begin(),
                                                                               script.other_logins.end(),
                                                                               user) != script.other_logins.end());
      if (known && password != nullptr && script.password == password) {
        ssh_message_auth_reply_success(message, 0);
        *login = user;
        authenticated = true;
        replied = true;
      }
    } else if (authenticated && type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION &&
               channel == nullptr) {
      channel = ssh_message_channel_request_open_reply_accept(message);
      replied = channel != nullptr;
    } else if (channel != nullptr && type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY &&
               !script.ssh_refuse_pty) {
      ssh_message_channel_request_reply_success(message);
      replied = true;
    } else if (channel != nullptr && type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL) {
      ssh_message_channel_request_reply_success(message);
      replied = true;
      shell = true;
    }
    if (!replied) {
      // Naming password as the method tells a client that first tries another one, or none, what
      // to offer next. Whatever was not accepted above gets libssh's default reply, which turns it
      // down.
      if (type == SSH_REQUEST_AUTH) ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
      ssh_message_reply_default(message);
    }
    ssh_message_free(message);
  }
  return shell ? channel : nullptr;
}

}  // namespace

void PbxStandIn::ServeSsh(int fd, const PbxScript& script) {
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  if (bind == nullptr || session == nullptr) {
    if (bind != nullptr) ssh_bind_free(bind);
    if (session != nullptr) ssh_free(session);
    return;
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, script.ssh_host_key.c_str());
  // libssh closes the descriptor it is given, also when the accept
  // fails; the caller closes its own, so libssh gets a copy.
  const int own = dup(fd);
  ssh_channel channel = nullptr;
  std::string login;
  // A failed copy, accept or handshake leaves channel null, so the code below skips the bridge and
  // goes straight to freeing the session and bind.
  if (own >= 0 && ssh_bind_accept_fd(bind, session, own) == SSH_OK)
    channel = Handshake(session, script, &ssh_passwords_, &mutex_, &login);
  int pair[2] = {-1, -1};
  if (channel != nullptr && nim::net::MakeSocketPair(pair, false)) {
    const int dialogue = pair[1];
    nim::thread::WorkerThread serving;
    // Serve() blocks on its end of the pair, so it runs on a worker of its own while this thread
    // makes the libssh calls. The shutdown after it makes the bridge loop see the end of the
    // stream.
    serving.Start([this, dialogue, login] {
      Serve(dialogue, true, login);
      nim::net::ShutdownDescriptor(dialogue);
    });
    char buffer[4096];
    while (!workers_.StopRequested()) {
      // The 20 ms limit lets one thread serve both directions: a read that times out gives 0 on an
      // open channel, and the loop goes on to poll the dialogue's output.
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20);
      if (n == SSH_ERROR || (n == 0 && (ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel)))) break;
      if (n > 0 && !Write(pair[0], std::string(buffer, static_cast<size_t>(n)))) break;
      const int ready = nim::net::WaitReadable(pair[0], 0);
      if (ready < 0) break;
      if (ready == 0) continue;
      int error = 0;
      const long got = nim::net::ReceiveSome(pair[0], buffer, sizeof buffer, &error);
      if (got <= 0) break;
      if (ssh_channel_write(channel, buffer, static_cast<uint32_t>(got)) == SSH_ERROR) break;
    }
    // The shutdown has to come before the join: Serve() may be waiting for input, and the end of
    // the stream is what releases it. Both ends are closed only when the worker has finished.
    nim::net::ShutdownDescriptor(pair[0]);
    serving.StopAndJoin();
    nim::net::CloseDescriptor(pair[0]);
    nim::net::CloseDescriptor(pair[1]);
  }
  if (channel != nullptr) {
    // The channel belongs to the session, so it is closed and freed first.
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
  ssh_disconnect(session);
  ssh_free(session);
  ssh_bind_free(bind);
}

}  // namespace nim::sim
