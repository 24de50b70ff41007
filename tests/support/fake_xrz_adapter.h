#pragma once
// An xrz::XRZAdapter servant for tests: it records every RegisterCallback
// and ReleaseCallback, can be told to refuse registrations, and sends
// Update and disconnect to the callbacks it was given.

#include <xrz_adapter.hh>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

class FakeXrzAdapter : public POA_xrz::XRZAdapter {
 public:
  struct Registration {
    xrz::AdapterCB_var callback;
    std::vector<std::string> types;
    std::string name;
    CORBA::Long id = 0;
  };
  struct Release {
    CORBA::Long id;
    bool flag;
  };

  // Answers the ids 1, 2, ... in turn.
  CORBA::Long RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) override;
  void ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) override;

  // Registrations raise CORBA::NO_PERMISSION (recorded all the same); with
  // a minor code, CORBA::NO_RESOURCES with that code, as Pastrel refuses.
  void RefuseRegistrations(bool refuse, uint32_t minor = 0);

  std::vector<Registration> Registrations();
  std::vector<Release> Releases();
  bool WaitForRegistrations(size_t count, std::chrono::milliseconds timeout);
  bool WaitForReleases(size_t count, std::chrono::milliseconds timeout);

  // Sends the lines to the nth registration's callback (counted from 0);
  // rethrows what the send raised.
  void SendUpdate(size_t registration, const std::vector<std::string>& lines);
  void SendDisconnect(size_t registration);

 private:
  xrz::AdapterCB_ptr CallbackOf(size_t registration);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool refuse_ = false;
  uint32_t refuse_minor_ = 0;
  std::vector<Registration> registrations_;
  std::vector<Release> releases_;
};

}  // namespace nim::test
