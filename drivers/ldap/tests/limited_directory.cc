/*
 * Answers just enough LDAP on a loopback socket to let a client bind, search and run into a chosen
 * result code. The constructor listens and starts a thread; Loop accepts one connection at a time
 * and Serve handles its requests until the client leaves or the object is destroyed. ReadMessage
 * takes whole BER elements off the socket, liblber decodes them, and Send writes the replies. The
 * stop flag and the search counter are atomic because the owner and the thread share them; the
 * other settings are fixed before the thread starts.
 */
#include "limited_directory.h"

#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <vector>

#include "net/tcp.h"

namespace nim::test {
namespace {

// Loops because one receive may deliver only part of the bytes. A false return can leave out
// partly filled.
bool ReadFull(int fd, unsigned char* out, size_t size) {
  while (size > 0) {
    int error = 0;
    const long n = nim::net::ReceiveSome(fd, reinterpret_cast<char*>(out), size, &error);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One BER element (an LDAP message) off the socket; false at its end.
bool ReadMessage(int fd, std::vector<unsigned char>* message) {
  unsigned char head[2];
  if (!ReadFull(fd, head, 2)) return false;
  message->assign(head, head + 2);
  size_t length = head[1];
  // Below 0x80 the second byte is the length itself. Otherwise its low seven bits say how many
  // big-endian length bytes follow: 82 01 2C means two bytes, giving 0x012C = 300. A count of zero
  // (indefinite length) or above four is refused, which also keeps the read within bytes.
  if (head[1] & 0x80) {
    const size_t octets = head[1] & 0x7f;
    if (octets == 0 || octets > 4) return false;
    unsigned char bytes[4];
    if (!ReadFull(fd, bytes, octets)) return false;
    // The header bytes stay in the message because ber_init needs the complete element, not just
    // its contents.
    message->insert(message->end(), bytes, bytes + octets);
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | bytes[i];
  }
  const size_t at = message->size();
  message->resize(at + length);
  return ReadFull(fd, message->data() + at, length);
}

// Takes ownership of ber and frees it on success and failure alike; flat is a separate flattened
// copy.
bool Send(int fd, BerElement* ber) {
  berval* flat = nullptr;
  const bool ok = ber_flatten(ber, &flat) == 0;
  ber_free(ber, 1);
  if (!ok) return false;
  const char* p = flat->bv_val;
  size_t left = flat->bv_len;
  while (left > 0) {
    int error = 0;
    const long n = nim::net::SendSome(fd, p, left, &error);
    // Breaks instead of returning so that flat is still freed; the bytes left over then make the
    // result false.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ber_bvfree(flat);
  return left == 0;
}

}  // namespace

LimitedDirectory::LimitedDirectory(int entries, int final_code) : entries_(entries), final_code_(final_code) {
  // Port 0 lets the system pick a free port, which local_port reports back.
  const nim::net::ListenResult listening = nim::net::ListenTcp(0, "127.0.0.1", 16);
  if (listening.fd < 0) throw std::runtime_error("LimitedDirectory: cannot listen");
  listen_fd_ = listening.fd;
  port_ = listening.local_port;
  // Started last, so Loop finds the listening descriptor already set.
  thread_ = std::thread([this] { Loop(); });
}

LimitedDirectory::~LimitedDirectory() {
  stop_ = true;
  nim::net::ShutdownDescriptor(listen_fd_);
  // Joined before the descriptor is closed; otherwise Loop could wait on a number that the system
  // has already given to something else.
  thread_.join();
  nim::net::CloseDescriptor(listen_fd_);
}

void LimitedDirectory::Loop() {
  while (!stop_) {
    // The wait is bounded so that stop_ is looked at again even when nobody connects.
    if (nim::net::WaitReadable(listen_fd_, 100) <= 0) continue;
    int error = 0;
    int peer_port = 0;
    std::string peer_address;
    const int fd = nim::net::AcceptTcp(listen_fd_, &error, &peer_port, &peer_address);
    if (fd < 0) continue;
    Serve(fd);
    nim::net::CloseDescriptor(fd);
  }
}

void LimitedDirectory::Serve(int fd) {
  std::vector<unsigned char> message;
  while (!stop_) {
    const int ready = nim::net::WaitReadable(fd, 100);
    if (ready == 0) continue;
    // A probe that connects and closes at once ends here, since no message can be read.
    if (ready < 0 || !ReadMessage(fd, &message)) return;
    berval in{static_cast<ber_len_t>(message.size()), reinterpret_cast<char*>(message.data())};
    BerElement* request = ber_init(&in);
    if (!request) return;
    ber_int_t id = 0;
    ber_tag_t tag = LBER_DEFAULT;
    // Enters the message envelope, reads its id and peeks at the operation's tag. The tag is not
    // consumed, so the search branch can still open the operation with its own "{".
    const bool parsed = ber_scanf(request, "{it", &id, &tag) != LBER_ERROR;
    std::string base;
    if (parsed && tag == LDAP_REQ_SEARCH) {
      char* text = nullptr;
      // The base is the first field of a search request; the remaining fields, filter included,
      // are not looked at.
      if (ber_scanf(request, "{a", &text) != LBER_ERROR && text) base = text;
      ber_memfree(text);
    }
    ber_free(request, 1);
    if (!parsed || tag == LDAP_REQ_UNBIND) return;
    if (tag == LDAP_REQ_BIND) {
      BerElement* reply = ber_alloc_t(LBER_USE_DER);
      // The "t" gives the following sequence the response tag. Its fields are result code, matched
      // DN and diagnostic text; code 0 is success, whatever credentials were sent.
      ber_printf(reply, "{it{eoo}}", id, LDAP_RES_BIND, 0, "", static_cast<ber_len_t>(0), "",
                 static_cast<ber_len_t>(0));
      if (!Send(fd, reply)) return;
    } else if (tag == LDAP_REQ_SEARCH) {
      ++searches_;
      for (int i = 0; i < entries_; ++i) {
        // With two entries and base "o=test" the client gets cn=e0,o=test and cn=e1,o=test, each
        // without attributes, and then the final result.
        const std::string dn = "cn=e" + std::to_string(i) + "," + base;
        BerElement* entry = ber_alloc_t(LBER_USE_DER);
        ber_printf(entry, "{it{s{}}}", id, LDAP_RES_SEARCH_ENTRY, dn.c_str());
        if (!Send(fd, entry)) return;
      }
      const std::string diagnostic = "stand-in limit";
      BerElement* done = ber_alloc_t(LBER_USE_DER);
      ber_printf(done, "{it{eoo}}", id, LDAP_RES_SEARCH_RESULT, final_code_, "", static_cast<ber_len_t>(0),
                 diagnostic.c_str(), static_cast<ber_len_t>(diagnostic.size()));
      if (!Send(fd, done)) return;
    }
    // Anything else (abandon) needs no answer.
  }
}

}  // namespace nim::test
