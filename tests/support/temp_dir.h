#pragma once
#include <string>

namespace nim::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes. Its name is "nimbrel-<label>.XXXXXX" ("nimbrel.XXXXXX"
// without a label): one family of names, so that what a run leaves behind
// is recognised as ours.
class TempDir {
 public:
  explicit TempDir(const std::string& label = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of a name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// Replaces a file whole as a user's editor does: the text goes into a new
// file beside it, which is then renamed over it. False when that fails.
bool ReplaceFile(const std::string& path, const std::string& text);

}  // namespace nim::test
