#pragma once
// A temporary file of the library's transfers: made empty with a fresh
// name (mkstemp, mode 0600) and removed by its owner on every path.
#include <string>

#include "files/file_descriptor.h"

namespace nim::fennor {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Makes the file beside `target` (in its folder); false when it cannot.
  bool MakeBeside(const std::string& target) {
    const size_t slash = target.rfind('/');
    return MakeWithPrefix((slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".fennor-");
  }
  // Makes the file in the system's folder for temporary files ($TMPDIR,
  // else /tmp).
  bool MakeInTemporaryFolder() { return MakeWithPrefix(nim::files::TemporaryFolder() + "/fennor-"); }
  bool MakeWithPrefix(const std::string& prefix) {
    Remove();
    path_ = nim::files::MakeTemporaryFile(prefix);
    return !path_.empty();
  }
  const std::string& path() const { return path_; }
  void Remove() {
    if (!path_.empty()) nim::files::RemoveFile(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace nim::fennor
