#pragma once
// CFileCleaner: deletes every file of one folder whose name matches a
// wildcard pattern ("mailer_temp_*.bat"), writing one line per file into a
// report. It never changes the process's current folder: the Run All worker
// calls it beside the GUI thread.

#include <string>

namespace nim::varnel {

// Whether `name` matches `pattern`, where "*" stands for any run of
// characters and "?" for one; letters match without regard to case, as the
// console's file names always have.
bool WildcardMatch(const std::string& pattern, const std::string& name);

class CFileCleaner {
 public:
  virtual ~CFileCleaner() = default;

  // Deletes the regular files matching `pattern` in `folder` (the current
  // folder, or the pattern's own folder part, when `folder` is empty).
  // 1 when at least one file matched, whatever became of it; 0 otherwise,
  // with the reason in `report`.
  int DeleteFiles(std::string pattern, std::string& report, std::string folder);
  // Removes one file (a name relative to the current folder, or a path),
  // appends its outcome line to `report`; 1 when it was removed.
  int DeleteFile(const std::string& fileName, std::string& report);

 protected:
  // Removes the file at `path`; 0, or the system's error number.
  virtual int RemoveFile(const std::string& path);

 private:
  int DeleteAt(const std::string& path, const std::string& shownName, std::string& report);
};

}  // namespace nim::varnel
