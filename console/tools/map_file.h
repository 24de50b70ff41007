#pragma once
// Map definition files ("*.map") as the Maps tool edits them: plain lines of
// text the console does not interpret, and the page's Open, Save and Save As
// over the prompt and file-dialog ports. No widgets.

#include <string>
#include <string_view>
#include <vector>

#include "ports.h"

namespace nim::varnel {

enum class MapReadStatus { kRead, kCannotOpen, kReadFailed };

// Reads the file's lines (a CR before the LF is not part of a line) and
// joins them with CR LF, without a break after the last. Only a regular
// file is read.
MapReadStatus ReadMapFile(const std::string& path, std::string* text);

// The editor text cut into its non-empty lines. A line ends at CR LF, CR or
// LF; empty lines are dropped.
std::vector<std::string> CutMapText(std::string_view text);

// Writes every line followed by CR LF (no line gives an empty file). The
// lines go to a file beside the old one, which is renamed over it only when
// every byte is on disk: a failed save leaves the old file as it was.
bool WriteMapFile(const std::string& path, const std::vector<std::string>& lines);

// The part of a path after its last "/" (the whole path without one).
std::string MapFileDisplayName(const std::string& path);

// The Maps page's logic: the edited text (lines joined by CR LF) and the
// current file. Every failure is shown with the caption "Error!".
class CMapEditor {
 public:
  CMapEditor(UserPrompt& prompt, FileChooser& chooser, std::string settingsPath, std::string defaultMapsFolder);

  // The folder of map files: "maps" of section "initial" in varnel.ini.
  std::string MapsFolder() const;

  // Each false when nothing changed (cancelled or failed).
  bool Open();
  bool Save();
  bool SaveAs();

  std::string text;
  const std::string& currentFileName() const { return currentFileName_; }
  const std::string& currentFilePath() const { return currentFilePath_; }
  const std::string& displayName() const { return displayName_; }

 private:
  void MakeCurrent(const std::string& path);
  bool Write(const std::string& path, const std::vector<std::string>& lines);

  UserPrompt& prompt_;
  FileChooser& chooser_;
  std::string settingsPath_;
  std::string defaultMapsFolder_;
  std::string currentFileName_;
  std::string currentFilePath_;
  std::string displayName_;
};

}  // namespace nim::varnel
