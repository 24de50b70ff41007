#pragma once
// The ids Pastrel hands to registrations. Within a run they only grow, so a
// late ReleaseCallback or Exit of an old client never names a newer
// registration; a run also starts above every id an earlier run may have
// handed out, which is kept in a small file in the DSM's data folder. Ids
// are reserved there a block at a time, so most registrations write
// nothing.

#include <cstdint>
#include <string>

namespace nim::pastrel {

class RegistrationIds {
 public:
  // Ids reserved with one write of the file.
  static constexpr int64_t kBlock = 1000;
  // The file's name in the data folder.
  static constexpr const char* kFileName = "Pastrel.ids";

  // Without a file: ids start at 1 and nothing is kept.
  RegistrationIds() = default;
  // Keeps the reservation in `path`; call Load before the first id.
  explicit RegistrationIds(std::string path) : path_(std::move(path)) {}

  // Reads the file: a missing one starts at 1; false with the reason for a
  // file that cannot be read or does not hold a reservation, since ids
  // given before could then be handed out again.
  bool Load(std::string* error);
  // The id the next registration gets.
  int32_t Peek() const { return static_cast<int32_t>(last_ + 1); }
  // Hands out the next id; false with the reason when the reservation it
  // needs cannot be written, or the ids ran out.
  bool Next(int32_t* id, std::string* error);

  // Pastrel's data folder: NIMBREL_PASTREL_DATA when set, else the
  // installation's data folder.
  static std::string Folder();

 private:
  std::string path_;
  int64_t last_ = 0;
  // Every id up to this one may have been handed out by this or an
  // earlier run.
  int64_t reserved_ = 0;
};

}  // namespace nim::pastrel
