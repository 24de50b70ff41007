#include "driver/names_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "files/file_descriptor.h"
#include "files/regular_file.h"

namespace nim::um {
namespace {

std::string Check(const std::string& id, const std::string& name) {
  uint32_t hash = 2166136261u;  // FNV-1a over "id<TAB>name"
  for (const unsigned char c : id + "\t" + name) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// A file grown past this many bytes is written anew with what it holds.
constexpr long long kRewriteBytes = 1 << 20;

}  // namespace

NamesMemory::~NamesMemory() {
  if (fd_ >= 0) nim::files::CloseFile(fd_);
}

bool NamesMemory::Open(const std::string& path, Reporter report) {
  std::lock_guard<std::mutex> hold(lock_);
  report_ = std::move(report);
  path_ = path;
  std::string text;
  std::error_code missing;
  if (std::filesystem::exists(path, missing)) {
    std::string error;
    if (!nim::files::ReadRegularFile(path, &text, &error)) {
      report_("Cannot read " + path + " (" + error + "): renamed subscribers are remembered in this process only");
      return false;
    }
  }
  size_t good = 0;
  while (good < text.size()) {
    const size_t end = text.find('\n', good);
    if (end == std::string::npos) break;  // torn: no end of line
    const std::string line = text.substr(good, end - good);
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) break;
    const std::string id = line.substr(0, first);
    const std::string name = line.substr(first + 1, second - first - 1);
    if (id.empty() || line.substr(second + 1) != Check(id, name)) break;
    if (name.empty()) names_.erase(id);
    else names_[id] = name;
    good = end + 1;
  }
  fd_ = nim::files::OpenOrCreateForAppend(path, 0644);
  if (fd_ < 0) {
    report_("Cannot write " + path + ": " + std::strerror(errno) +
            "; renamed subscribers are remembered in this process only");
    return false;
  }
  if (good < text.size()) {
    report_("Cut " + std::to_string(text.size() - good) + " damaged or torn bytes at the end of " + path);
    if (!nim::files::TruncateFile(fd_, static_cast<long long>(good))) {
      report_("Cannot cut " + path + ": " + std::strerror(errno) +
              "; renamed subscribers are remembered in this process only");
      nim::files::CloseFile(fd_);
      fd_ = -1;
      return false;
    }
  }
  size_ = static_cast<long long>(good);
  return true;
}

std::optional<std::string> NamesMemory::Find(const std::string& id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = names_.find(id);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

void NamesMemory::Put(const std::string& id, const std::string& name) {
  if (id.empty() || id.find_first_of("\t\n") != std::string::npos || name.find_first_of("\t\n") != std::string::npos) {
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = names_.find(id);
  if (name.empty() ? found == names_.end() : found != names_.end() && found->second == name) return;
  if (name.empty()) names_.erase(found);
  else names_[id] = name;
  AppendLocked(id, name);
}

void NamesMemory::AppendLocked(const std::string& id, const std::string& name) {
  if (fd_ < 0) return;
  const std::string line = id + "\t" + name + "\t" + Check(id, name) + "\n";
  if (nim::files::WriteAll(fd_, line) && nim::files::SyncFileData(fd_)) {
    size_ += static_cast<long long>(line.size());
    if (size_ > kRewriteBytes) RewriteLocked();
    return;
  }
  const std::string reason = std::strerror(errno);
  // What was written of the line goes, so that the file holds whole lines.
  if (nim::files::TruncateFile(fd_, size_)) {
    report_("Cannot write " + path_ + " (" + reason + "): the name \"" + name + "\" of " + id +
            " is remembered in this process only");
  } else {
    report_("Cannot write " + path_ + " (" + reason + ") nor cut it back: renamed subscribers are remembered "
            "in this process only from now on");
    nim::files::CloseFile(fd_);
    fd_ = -1;
  }
}

void NamesMemory::RewriteLocked() {
  std::string text;
  for (const auto& [id, name] : names_) text += id + "\t" + name + "\t" + Check(id, name) + "\n";
  // Past the bound while it holds that much itself: the file stays as it is.
  if (static_cast<long long>(text.size()) * 2 > kRewriteBytes) return;
  if (!nim::files::ReplaceFileContents(path_, text, 0644)) {
    report_("Cannot write " + path_ + " anew (" + std::strerror(errno) + "); it keeps growing");
    return;
  }
  nim::files::CloseFile(fd_);
  fd_ = nim::files::OpenOrCreateForAppend(path_, 0644);
  if (fd_ < 0) {
    report_("Cannot write " + path_ + ": " + std::strerror(errno) +
            "; renamed subscribers are remembered in this process only from now on");
    return;
  }
  size_ = static_cast<long long>(text.size());
}

}  // namespace nim::um
