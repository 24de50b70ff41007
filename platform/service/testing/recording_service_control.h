#pragma once
// A ServiceControl for tests: runs nothing, records every request and
// answers as a service manager would for the services declared to it, or as
// the test scripts. Safe to call from several threads (the console's Run All
// calls it from its worker).

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/service_control.h"

namespace nim::service {

class RecordingServiceControl : public ServiceControl {
 public:
  enum class Verb { kQuery, kStart, kStop };

  // A name not declared answers kFailed, as an unknown service does.
  void Declare(const std::string& name, bool running = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    declared_.insert(name);
    if (running) running_.insert(name);
  }

  // The next `verb` request for `name` gets `answer` instead, and changes
  // nothing (a stop that fails leaves the service running).
  void ScriptNext(Verb verb, const std::string& name, ServiceStatus status, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ServiceAnswer answer;
    answer.status = status;
    answer.detail = detail;
    scripted_.push_back({verb, name, answer});
  }

  bool Running(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.count(name) != 0;
  }

  // Every request so far, in order, as "query NAME", "start NAME" or "stop NAME".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  ServiceAnswer Query(const std::string& name) override { return Handle(Verb::kQuery, name); }
  ServiceAnswer Start(const std::string& name) override { return Handle(Verb::kStart, name); }
  ServiceAnswer Stop(const std::string& name) override { return Handle(Verb::kStop, name); }

 private:
  struct Scripted {
    Verb verb;
    std::string name;
    ServiceAnswer answer;
  };

  static const char* VerbText(Verb verb) {
    switch (verb) {
      case Verb::kQuery:
        return "query";
      case Verb::kStart:
        return "start";
      case Verb::kStop:
        break;
    }
    return "stop";
  }

  ServiceAnswer Handle(Verb verb, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(VerbText(verb)) + " " + name);
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
      if (it->verb == verb && it->name == name) {
        const ServiceAnswer answer = it->answer;
        scripted_.erase(it);
        return answer;
      }
    }
    ServiceAnswer answer;
    if (declared_.count(name) == 0) {
      answer.status = ServiceStatus::kFailed;
      answer.detail = "no service \"" + name + "\" is declared";
      return answer;
    }
    const bool was_running = running_.count(name) != 0;
    switch (verb) {
      case Verb::kQuery:
        answer.status = was_running ? ServiceStatus::kAccepted : ServiceStatus::kNotRunning;
        answer.detail = name + (was_running ? " is running" : " is not running");
        break;
      case Verb::kStart:
        running_.insert(name);
        answer.status = ServiceStatus::kAccepted;
        answer.detail = name + (was_running ? " is already running" : " started");
        break;
      case Verb::kStop:
        running_.erase(name);
        answer.status = was_running ? ServiceStatus::kAccepted : ServiceStatus::kNotRunning;
        answer.detail = name + (was_running ? " stopped" : " is not running");
        break;
    }
    return answer;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::set<std::string> declared_;
  std::set<std::string> running_;
  std::deque<Scripted> scripted_;
  std::vector<std::string> calls_;
};

}  // namespace nim::service
