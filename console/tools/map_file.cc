/*
 * Reads and writes map files as lines of text and runs the open and save steps of the editor
 * around them. Open asks for a path, reads the file and replaces the text and the current file
 * after a complete read. Save and SaveAs cut the text into lines and hand them to WriteMapFile,
 * which replaces the target by a rename. In memory the lines are joined by CR LF, whatever mix of
 * CR LF and LF the file had.
 */
#include "map_file.h"

#include <cerrno>
#include <fstream>

#include "files/file_descriptor.h"
#include "files/file_system.h"
#include "settings.h"

namespace nim::varnel {

namespace {

constexpr const char* kFilter = "Map files (*.map)";

void Warn(UserPrompt& prompt, const char* text) {
  prompt.Show(text, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
}

// "/maps/a.map" gives "/maps", "/a.map" gives "/" and a bare "a.map" gives ".", so the result can
// be opened as a folder in each case.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The dialog's default extension: a name typed without one gets ".map".
std::string WithDefaultExtension(const std::string& path) {
  // Only the last path part is searched for a dot: "/maps.d/site" becomes "/maps.d/site.map",
  // while "site.txt" stays as typed.
  const std::string name = MapFileDisplayName(path);
  return name.find('.') == std::string::npos ? path + ".map" : path;
}

}  // namespace

MapReadStatus ReadMapFile(const std::string& path, std::string* text) {
  // A FIFO or a device would block the reader: only regular files are opened.
  if (!nim::files::IsRegularFile(path)) return MapReadStatus::kCannotOpen;
  std::ifstream in(path, std::ios::binary);
  if (!in) return MapReadStatus::kCannotOpen;
  std::string joined;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The break goes before each line but the first, so "a\nb\n" is returned as "a\r\nb".
    if (!first) joined += "\r\n";
    joined += line;
    first = false;
  }
  // Reaching the end of the file also ends the loop but does not set the bad state, which stands
  // for a real read error. The caller's text is still untouched here.
  if (in.bad()) return MapReadStatus::kReadFailed;
  *text = std::move(joined);
  return MapReadStatus::kRead;
}

std::vector<std::string> CutMapText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    // Two breaks in a row leave nothing between them: "a\r\n\r\nb" gives the lines "a" and "b".
    if (stop > start) lines.emplace_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    // A CR LF pair is one break; a lone CR or LF is one too.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool WriteMapFile(const std::string& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content += line + "\r\n";
  const std::string aside = path + ".new";
  const int fd = nim::files::OpenForWritingUnderMask(aside);
  if (fd < 0) return false;
  // The data is synced before the rename, so that after a crash the new name does not lead to a
  // file whose content had not reached the disk.
  bool ok = nim::files::WriteAll(fd, content) && nim::files::SyncFile(fd);
  // The close stands first in the expression so that it runs after a failed write too; its own
  // failure also counts, as a write error may surface only there.
  ok = nim::files::CloseFileChecked(fd) && ok;
  if (ok) ok = nim::files::RenameFile(aside, path);
  if (!ok) {
    nim::files::RemoveFile(aside);
    return false;
  }
  // The rename is a change to the folder, so the folder is synced as well. The result is not part
  // of the return value.
  nim::files::SyncFolder(FolderOf(path));
  return true;
}

std::string MapFileDisplayName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

CMapEditor::CMapEditor(UserPrompt& prompt, FileChooser& chooser, std::string settingsPath,
                       std::string defaultMapsFolder)
    : prompt_(prompt),
      chooser_(chooser),
      settingsPath_(std::move(settingsPath)),
      defaultMapsFolder_(std::move(defaultMapsFolder)) {}

std::string CMapEditor::MapsFolder() const {
  return ReadSetting(settingsPath_, "initial", "maps", defaultMapsFolder_, kShortRead);
}

bool CMapEditor::Open() {
  std::string folder = MapsFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The pattern is the chooser's starting value; the chosen path replaces it.
  std::string path = folder + "*.map";
  if (!chooser_.ChooseOpen(kFilter, &path)) return false;
  std::string read;
  switch (ReadMapFile(path, &read)) {
    case MapReadStatus::kCannotOpen: Warn(prompt_, "Error opening file!"); return false;
    case MapReadStatus::kReadFailed: Warn(prompt_, "Error reading file!"); return false;
    case MapReadStatus::kRead: break;
  }
  // Text and current file change together, after the read has succeeded, so a cancelled or failed
  // open keeps the previous ones.
  text = std::move(read);
  MakeCurrent(path);
  return true;
}

bool CMapEditor::Save() {
  if (currentFileName_.empty()) return SaveAs();
  const std::vector<std::string> lines = CutMapText(text);
  // An empty text would empty the file: Save leaves it alone.
  if (lines.empty()) return false;
  return Write(currentFilePath_, lines);
}

bool CMapEditor::SaveAs() {
  std::string path = currentFilePath_;
  if (path.empty()) {
    std::string folder = MapsFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    path = folder + "*.map";
  }
  if (!chooser_.ChooseSave(kFilter, &path)) return false;
  // The chosen file becomes current before the write, so a later Save goes to it even if this
  // write fails. Unlike in Save, an empty text is written here and gives an empty file.
  MakeCurrent(WithDefaultExtension(path));
  return Write(currentFilePath_, CutMapText(text));
}

void CMapEditor::MakeCurrent(const std::string& path) {
  currentFilePath_ = path;
  currentFileName_ = MapFileDisplayName(path);
  displayName_ = currentFileName_;
}

bool CMapEditor::Write(const std::string& path, const std::vector<std::string>& lines) {
  if (WriteMapFile(path, lines)) return true;
  Warn(prompt_, "Error writing file!");
  return false;
}

}  // namespace nim::varnel
