#pragma once
// The agent's side of a trigger message: the frame it sends for one
// directory change, and the verdict bytes the driver answers with.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nim::agent {

struct TriggerChange {
  struct Attribute {
    std::string name;
    int modType = 2;  // 0 add values, 1 delete values, 2 replace
    std::vector<std::string> oldValues;
    std::vector<std::string> newValues;
  };
  std::string dn;
  std::string operation = "modify";  // add, delete, modify, modrdn
  std::string when = "before";
  std::string user;
  std::string password;
  std::vector<Attribute> attributes;
};

// The body of one trigger message (fields in their order, values with their
// length and separator byte) with its 10-byte length in front.
std::string BuildTriggerFrame(const TriggerChange& change);
// The 10-byte length field for a body of n bytes.
std::string LengthField(size_t n);

// Frames that break the format in one way each, for testing a driver.
enum class Malformed { kShortBody, kHugeLength, kNoTerminator, kLongUser, kValuePastBody };
bool MalformedFromName(const std::string& name, Malformed* kind);
std::string BuildMalformedFrame(const TriggerChange& change, Malformed kind);

struct Verdict {
  enum Kind { kNone, kAccepted, kRejected } kind = kNone;
  std::string assignedDn;  // accept with a gateway-assigned DN
  std::string message;     // reject text
  std::string raw;         // the bytes as received
  std::chrono::milliseconds latency{0};
  std::string error;       // why no verdict arrived
};

// Sends frame to host:port and waits at most timeout for the verdict. After
// a verdict, beforeClose runs (the agent applies an accepted change there)
// and then the closing byte goes out. Never throws.
Verdict SendTrigger(const std::string& host, int port, const std::string& frame,
                    std::chrono::milliseconds timeout,
                    const std::function<void(const Verdict&)>& beforeClose = nullptr);

// The verdict bytes parsed; kind kNone when they are incomplete.
Verdict ParseVerdict(const std::string& bytes);

}  // namespace nim::agent
