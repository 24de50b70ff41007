#pragma once
// What the entry dialogs show and edit, without widgets: the rows of the
// attribute table, the entry's DN and the "Repeat" series. The dialogs copy
// their widgets into an EntryForm before the document acts on it, and back
// afterwards.

#include <string>
#include <vector>

namespace nim::ombrin {

// The value of a row that stands for an attribute without a value.
constexpr char kNoAttr[] = "<No Attr>";
// The name under which the uid attribute is shown.
constexpr char kUidShownName[] = "uniqueID";

struct DetailRow {
  std::string value;
  // The name shown in the table; empty on the rows of further values.
  std::string name;
  // The attribute's real name, which is what a Save sends; empty with `name`.
  std::string attribute;
  // Rows read from an entry keep the value as the server holds it: a Save
  // sends an attribute only when one of its rows differs from what was read.
  bool read = false;
  std::string original;
  // A value that is not text (not UTF-8, or holding control bytes) is shown
  // read-only and only ever written back as the bytes that were read.
  bool binary = false;
};

struct EntryForm {
  std::string dn;
  std::string caption;
  std::vector<DetailRow> rows;
  bool repeat = false;
  int repeat_count = 0;
};

// A row as the table shows it, not read from an entry.
DetailRow PlainRow(const std::string& value, const std::string& name = std::string(),
                   const std::string& attribute = std::string());
// The row of an attribute as the table shows it.
DetailRow AttributeRow(const std::string& attribute, const std::string& value);
// A row holding a value read from the entry; `attribute` empty for the rows
// of further values.
DetailRow ReadRow(const std::string& attribute, const std::string& value);

// Whether a value can be shown and edited as a line of text: well-formed
// UTF-8 without control characters other than the tab.
bool IsEditableText(const std::string& value);

// A DN's naming attribute, its (unescaped) RDN value and its parent ("" for
// a DN of one RDN); false for a text the directory library cannot read as a
// DN, or one without "=".
struct SplitEntryDn {
  std::string attribute;
  std::string value;
  std::string parent;
};
bool SplitEntryName(const std::string& dn, SplitEntryDn* split);

// "attribute=value,parent" with the value escaped; no comma without a parent.
std::string BuildEntryDn(const std::string& attribute, const std::string& value, const std::string& parent);

// Whether two DNs name the same entry: compared RDN by RDN after the
// library has parsed them, so blanks after commas and letter case do not
// count. Texts that are not DNs are compared as text, without regard to case.
bool SameDn(const std::string& a, const std::string& b);

// A text of decimal digits only, read as a number; false when it is not one
// or does not fit.
bool ReadDecimal(const std::string& text, long* number);

}  // namespace nim::ombrin
