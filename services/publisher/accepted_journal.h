#pragma once
// What Pastrel accepted from the router and has not yet finished with, per
// subscriber name, kept in a file so that it survives a crash of Pastrel:
// a later run hands it to a subscriber that registers again under its name.
// A change is written once, with the names it is for; each name's end
// (confirmed, answered with an error, refused by its rules, dropped and
// counted) is written after it. The file is emptied whenever nothing is
// outstanding, and rewritten with only what is outstanding as it grows.
// Writes go to the system at once (one write a record), so a killed process
// loses nothing; they are not forced to the disk one by one, so a crash of
// the machine may lose the last of them.

#include <xrz_adapter.hh>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nim::pastrel {

using RenderedChange = std::vector<std::string>;

// Not thread-safe: the adapter calls it under its lock.
class AcceptedJournal {
 public:
  // The file's name in the data folder.
  static constexpr const char* kFileName = "Pastrel.accepted";

  // Without a file: nothing is kept, Accept answers 0.
  AcceptedJournal() = default;
  explicit AcceptedJournal(std::string path) : path_(std::move(path)) {}
  ~AcceptedJournal();
  AcceptedJournal(AcceptedJournal&& other) noexcept;
  AcceptedJournal& operator=(AcceptedJournal&& other) noexcept;
  AcceptedJournal(const AcceptedJournal&) = delete;
  AcceptedJournal& operator=(const AcceptedJournal&) = delete;

  struct Outstanding {
    uint64_t seq;
    RenderedChange change;
  };
  // Reads what an earlier run left outstanding, per name in the order
  // accepted, rewrites the file with only that and opens it for this run.
  // A record cut short by a crash ends the reading. False with the reason
  // when the file cannot be read or written.
  bool Open(std::map<std::string, std::vector<Outstanding>>* outstanding, std::string* error);
  bool IsOpen() const { return fd_ >= 0; }

  // Writes the change for the names; its number (0 when no file is kept or
  // the write failed: the change is then held in memory only, and the
  // failure is told once in `error`).
  uint64_t Accept(const std::vector<std::string>& names, const XRZData& change, std::string* error);
  // The name is finished with the change; again or unknown: nothing.
  void Finish(const std::string& name, uint64_t seq);

 private:
  bool Append(const std::string& record);
  // Rewrites the file with only what is outstanding.
  bool Compact(std::string* error);

  std::string path_;
  int fd_ = -1;
  uint64_t next_ = 1;
  uint64_t written_ = 0;
  bool failed_ = false;
  // Per outstanding change, the names not yet finished with it.
  std::map<uint64_t, std::vector<std::string>> remaining_;
};

}  // namespace nim::pastrel
