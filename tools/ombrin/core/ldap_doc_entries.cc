// The document's side of the entry dialogs: show, save, rename, create and
// delete entries.

#include <algorithm>

#include "busy_scope.h"
#include "ldap_doc.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

constexpr int kSizeLimitExceeded = 4;
constexpr int kNoSuchObject = 32;
constexpr int kNotAllowedOnNonLeaf = 66;

bool IsObjectClass(const std::string& name) { return text::IEquals(name, "objectclass"); }

// The name a row is saved under: its real attribute name.
const std::string& SavedName(const DetailRow& row) { return row.attribute.empty() ? row.name : row.attribute; }

bool RowEdited(const DetailRow& row) { return !row.read || row.value != row.original; }

// Whether the attribute whose named row is at `first`, or one of its
// further values below it, differs from what was read.
bool AttributeEdited(const std::vector<DetailRow>& rows, size_t first) {
  if (RowEdited(rows[first])) return true;
  for (size_t i = first + 1; i < rows.size() && rows[i].name.empty(); ++i) {
    if (RowEdited(rows[i])) return true;
  }
  return false;
}

// Consecutive entries of a "Repeat" series that fared alike.
struct SeriesRun {
  long from = 0;
  long to = 0;
  std::string note;  // why they were not written or deleted; empty otherwise
};

void AddToRuns(std::vector<SeriesRun>* runs, long number, const std::string& note) {
  if (!runs->empty() && runs->back().to + 1 == number && runs->back().note == note) {
    runs->back().to = number;
    return;
  }
  runs->push_back(SeriesRun{number, number, note});
}

// The runs by their RDNs ("cn=100", "cn=101 to cn=103 (reason)"); a long
// series alternating between outcomes is cut after ten runs and the rest
// counted, so that the message stays readable.
std::string DescribeRuns(const std::string& attribute, const std::vector<SeriesRun>& runs) {
  constexpr size_t kRunsShown = 10;
  std::string text;
  long more = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const SeriesRun& run = runs[i];
    if (i >= kRunsShown) {
      more += run.to - run.from + 1;
      continue;
    }
    if (!text.empty()) text += ", ";
    text += BuildEntryDn(attribute, std::to_string(run.from), std::string());
    if (run.to != run.from) text += " to " + BuildEntryDn(attribute, std::to_string(run.to), std::string());
    if (!run.note.empty()) text += " (" + run.note + ")";
  }
  if (more > 0) text += ", and " + std::to_string(more) + " more";
  return text.empty() ? "none" : text;
}

// An error text on one line, to stand inside a list.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string ParentOf(const std::string& dn) {
  SplitEntryDn split;
  if (SplitEntryName(dn, &split)) return split.parent;
  const size_t comma = dn.find(',');
  return comma == std::string::npos ? std::string() : dn.substr(comma + 1);
}

}  // namespace

void CLDAPDoc::ShowEntry(const std::string& dn, EntryForm* form) {
  if (dn.empty()) return;
  int rc = 0;
  if (ReadEntry(dn, form, &rc)) return;
  if (rc != 0 && connection_) prompter_.ErrorBox(kSearchErrorCaption, ErrorText());
  form->dn = dn;
  form->caption = kDetailNone;
  form->rows.assign(1, PlainRow(kNoEntryFound));
}

bool CLDAPDoc::ReadEntry(const std::string& dn, EntryForm* form, int* rc) {
  std::vector<LdapEntry> entries;
  *rc = connection_ ? connection_->Search(dn, SearchScope::kBase, "(objectclass=*)", {}, false, &entries) : -1;
  if (*rc != 0 || entries.empty()) return false;
  const LdapEntry& entry = entries.front();
  form->dn = dn;
  form->caption = "Detail( " + entry.dn + " )";
  form->rows.clear();
  const CLDAPObjDef* definition = nullptr;
  for (const LdapAttribute& attribute : entry.attributes) {
    if (IsIgnored(attribute.name)) continue;
    if (attribute.values.empty()) {
      form->rows.push_back(ReadRow(attribute.name, kNoAttr));
    } else {
      form->rows.push_back(ReadRow(attribute.name, attribute.values.front()));
      for (size_t i = 1; i < attribute.values.size(); ++i) form->rows.push_back(ReadRow(std::string(), attribute.values[i]));
    }
    if (IsObjectClass(attribute.name)) definition = schema_.MatchClass(attribute.values);
  }
  if (!definition) return true;
  for (const std::string& name : definition->attributes) {
    const bool shown = std::any_of(form->rows.begin(), form->rows.end(),
                                   [&](const DetailRow& row) { return text::IEquals(row.attribute, name); });
    if (!shown) form->rows.push_back(AttributeRow(name, kNoAttr));
  }
  return true;
}

bool CLDAPDoc::SaveEntry(EntryForm* form, bool add, const std::vector<std::string>& object_classes) {
  if (!connection_) return false;
  SplitEntryDn split;
  if (!SplitEntryName(form->dn, &split)) {
    prompter_.Error(form->dn + kBadDn);
    return false;
  }

  // Only an edited naming value renames: a first value that is not the
  // one in the DN (the attribute has several) is no request to rename, and
  // a rename would delete the value the DN holds. A change of letter case
  // alone is a rename too.
  const auto renames = [&](const DetailRow& row) { return RowEdited(row) && row.value != split.value; };
  // The value the entry is named by once the rows are written: a series
  // counts up from it, so it must be a number before anything is sent.
  std::string final_value = split.value;
  if (!add) {
    for (const DetailRow& row : form->rows) {
      if (!row.name.empty() && row.value != kNoAttr && text::IEquals(SavedName(row), split.attribute)) {
        if (renames(row)) final_value = row.value;
        break;
      }
    }
  }
  const bool series = form->repeat && form->repeat_count > 0;
  long first = 0;
  if (series && !ReadDecimal(final_value, &first)) {
    prompter_.Error(kRepeatNeedsNumber);
    return false;
  }

  // A series writes every text attribute of the rows to each of its
  // entries; a single modify only the attributes whose rows were edited, so
  // that values not touched are never sent back. Binary values are written
  // only to the form's own entry (the first of a series), and only when
  // their attribute was edited: the other entries keep their own.
  std::vector<LdapAttribute> records;
  std::vector<LdapAttribute> own_records;
  int naming_record = -1;
  bool renamed = false;
  // The form's own entry, under its new name once renamed.
  std::string own_dn = form->dn;
  for (size_t i = 0; i < form->rows.size(); ++i) {
    const DetailRow& row = form->rows[i];
    // Rows without a name carry further values of the row above them.
    if (row.name.empty()) continue;
    const std::string& name = SavedName(row);
    if (row.value == kNoAttr || IsObjectClass(name)) continue;
    const bool naming = text::IEquals(name, split.attribute);
    if (!add && naming) {
      if (!renamed && renames(row)) {
        renamed = true;
        const std::string new_dn = BuildEntryDn(split.attribute, row.value, split.parent);
        const std::string new_rdn = BuildEntryDn(split.attribute, row.value, std::string());
        if (connection_->Rename(form->dn, new_rdn) != 0) {
          prompter_.ErrorBox(kRenameErrorCaption, ErrorText());
          return false;
        }
        form->dn = new_dn;
        own_dn = new_dn;
      }
      continue;
    }
    const bool edited = add || AttributeEdited(form->rows, i);
    LdapAttribute record;
    record.name = name;
    bool binary = row.binary;
    if (!row.value.empty()) record.values.push_back(row.value);
    for (size_t j = i + 1; j < form->rows.size() && form->rows[j].name.empty(); ++j) {
      const DetailRow& further = form->rows[j];
      binary = binary || further.binary;
      if (further.value != kNoAttr && !further.value.empty()) record.values.push_back(further.value);
    }
    if (binary && series) {
      if (edited) own_records.push_back(std::move(record));
      continue;
    }
    if (!edited && !series) continue;
    if (add && naming) naming_record = static_cast<int>(records.size());
    records.push_back(std::move(record));
  }
  if (add) {
    // An add carries no attribute without a value; the directory refuses one.
    for (size_t i = records.size(); i-- > 0;) {
      if (records[i].values.empty() && static_cast<int>(i) != naming_record) {
        records.erase(records.begin() + static_cast<long>(i));
        if (naming_record > static_cast<int>(i)) --naming_record;
      }
    }
    records.push_back(LdapAttribute{"objectclass", object_classes});
  }
  if (records.empty() && own_records.empty()) {
    if (!renamed) {
      prompter_.Information(kNothingToSave);
      return true;
    }
    prompter_.Information(kDone);
    RefreshAfterSave(form);
    return true;
  }

  const std::string parent = add ? split.parent : ParentOf(form->dn);
  const int count = series ? form->repeat_count : 1;
  for (int k = 0; k < count; ++k) {
    std::vector<LdapAttribute> written = records;
    if (k == 0) written.insert(written.end(), own_records.begin(), own_records.end());
    if (series) {
      const std::string value = std::to_string(first + k);
      form->dn = BuildEntryDn(split.attribute, value, parent);
      if (naming_record >= 0) written[naming_record].values = {value};
    }
    if (written.empty()) continue;
    const int rc = add ? connection_->Add(form->dn, written) : connection_->Replace(form->dn, written);
    if (rc != 0) {
      std::string message = ErrorText();
      if (series) {
        // The entries before this one stay written: the operator is told
        // which, and which are not.
        std::vector<SeriesRun> saved;
        if (k > 0) saved.push_back(SeriesRun{first, first + k - 1, std::string()});
        const std::vector<SeriesRun> not_saved{SeriesRun{first + k, first + count - 1, std::string()}};
        message = "Repeat stopped at " + form->dn + ": " + message + "\nSaved: " +
                  DescribeRuns(split.attribute, saved) + ".\nNot saved: " + DescribeRuns(split.attribute, not_saved) +
                  ".";
      }
      if (renamed) message += "\nThe entry was renamed to " + own_dn + " first.";
      prompter_.Error(message);
      // The dialog stays on its own entry, not on the one that failed.
      form->dn = own_dn;
      return false;
    }
  }
  prompter_.Information(kDone);
  if (add) {
    RebuildTree(settings_.session.base);
    GoToEntry(form->dn);
  } else {
    RefreshAfterSave(form);
  }
  return true;
}

void CLDAPDoc::RefreshAfterSave(EntryForm* form) {
  int rc = 0;
  if (ReadEntry(form->dn, form, &rc)) return;
  // The entry could not be read back: what was written is taken as what
  // the directory holds.
  for (DetailRow& row : form->rows) {
    if (row.value == kNoAttr) continue;
    row.read = true;
    row.original = row.value;
  }
}

bool CLDAPDoc::DeleteEntry(const std::string& dn, bool report) {
  std::string reason;
  return DeleteEntry(dn, report, &reason);
}

bool CLDAPDoc::DeleteEntry(const std::string& dn, bool report, std::string* reason) {
  if (!connection_) return false;
  if (!DeleteTree(dn, dn, report, reason)) return false;
  // The list is read again once, for the entry asked for, not for each entry below it.
  if (report) ListEntries(ParentOf(dn));
  return true;
}

bool CLDAPDoc::DeleteTree(const std::string& top, const std::string& dn, bool report, std::string* reason) {
  // An entry below the one asked for is named in the reason.
  const std::string where = SameDn(dn, top) ? std::string() : dn + ": ";
  const auto refused = [&](const std::string& text) {
    prompter_.Error(text);
    *reason = where + text.substr(0, text.find('\n'));
    return false;
  };
  const auto failed = [&](bool show) {
    const std::string text = ErrorText();
    if (show) prompter_.Error(text);
    *reason = where + OneLine(text);
    return false;
  };
  if (SameDn(dn, settings_.session.base)) return refused(kDeleteBase);
  if (SameDn(dn, settings_.session.user)) return refused(kDeleteAdmin);
  int rc = connection_->Delete(dn);
  if (rc == 0) return true;
  if (rc != kNotAllowedOnNonLeaf) return failed(report);
  std::vector<LdapEntry> children;
  rc = connection_->Search(dn, SearchScope::kOneLevel, "(objectclass=*)", {"1.1"}, false, &children);
  if (rc == kNoSuchObject) return failed(false);
  if (rc != 0) {
    if (report) prompter_.Error(ErrorText());
    if (rc != kSizeLimitExceeded) return failed(false);
  }
  for (const LdapEntry& child : children) {
    if (!DeleteTree(top, child.dn, report, reason)) return false;
  }
  if (connection_->Delete(dn) != 0) return failed(report);
  return true;
}

bool CLDAPDoc::ConfirmDetailDelete(const EntryForm& form) {
  return prompter_.Confirm("Do you sure you want to delete\n" + form.dn);
}

void CLDAPDoc::DeleteFromDetail(const EntryForm& form) {
  if (!connection_) return;
  BusyScope busy(views_);
  if (!form.repeat || form.repeat_count <= 0) {
    if (DeleteEntry(form.dn, true)) prompter_.Information(kDeleteSuccessful);
    return;
  }
  SplitEntryDn split;
  if (!SplitEntryName(form.dn, &split)) {
    prompter_.Error(form.dn + kBadDn);
    return;
  }
  long first = 0;
  if (!ReadDecimal(split.value, &first)) {
    prompter_.Error(kRepeatNeedsNumber);
    return;
  }
  // Every entry of the series is tried; the message names those that were
  // not deleted, each with its reason, and those that were.
  std::vector<SeriesRun> deleted;
  std::vector<SeriesRun> not_deleted;
  bool listed = false;
  for (int k = 0; k < form.repeat_count; ++k) {
    const long number = first + k;
    const std::string dn = BuildEntryDn(split.attribute, std::to_string(number), split.parent);
    const bool last = k == form.repeat_count - 1;
    std::string reason;
    if (DeleteEntry(dn, last, &reason)) {
      AddToRuns(&deleted, number, std::string());
      listed = last;
    } else {
      AddToRuns(&not_deleted, number, reason);
    }
  }
  if (not_deleted.empty()) {
    prompter_.Information(kDeleteSuccessful);
    return;
  }
  // The list shows what is left, also when the last entry was one that stayed.
  if (!deleted.empty() && !listed) ListEntries(split.parent);
  prompter_.Error(std::string(kDeleteSeriesFailed) + "\nNot deleted: " + DescribeRuns(split.attribute, not_deleted) +
                  ".\nDeleted: " + DescribeRuns(split.attribute, deleted) + ".");
}

void CLDAPDoc::OnDelete() {
  if (!connection_ || !list_) return;
  const int selected = list_->Selected();
  if (selected < 0) return;
  const std::string dn = list_->Dn(selected);
  if (dn.empty()) return;
  if (!prompter_.Confirm("Are you sure want to delete\n" + dn)) return;
  BusyScope busy(views_);
  if (DeleteEntry(dn, true)) prompter_.Information(kDeleteSuccessful);
}

std::vector<std::string> CLDAPDoc::NewEntryTypes() const {
  const std::string priority = text::AsciiLowerCopy(settings_.priority_list);
  const std::vector<std::string>& roots = schema_.RootTypes();
  std::vector<std::string> types;
  size_t placed_first = 0;
  for (const std::string& type : schema_.TypeNames()) {
    if (priority.find(text::AsciiLowerCopy(type)) != std::string::npos) {
      types.insert(types.begin() + static_cast<long>(placed_first++), type);
    } else if (std::find(roots.begin(), roots.end(), type) != roots.end()) {
      // Right after the priority types, so later Root types come first.
      types.insert(types.begin() + static_cast<long>(placed_first), type);
    } else {
      types.push_back(type);
    }
  }
  return types;
}

void CLDAPDoc::OnNew(ClassChooser& chooser, NewEntryDialogRunner& dialog) {
  if (!connection_ || !tree_) return;
  const TreeItem selected = tree_->Selected();
  if (selected == kNoItem) return;
  const std::string parent = ItemDN(selected);
  std::string chosen;
  if (!chooser.Choose(NewEntryTypes(), &chosen)) return;
  const CLDAPObjDef* definition = schema_.FindClass(chosen);
  if (!definition) return;
  dialog.Run(*definition, parent);
}

EntryForm CLDAPDoc::NewEntryForm(const CLDAPObjDef& definition, const std::string& parent) const {
  EntryForm form;
  form.caption = "Add New Node To " + parent;
  form.rows.push_back(AttributeRow(definition.naming_attribute, std::string()));
  for (size_t i = 0; i < definition.attributes.size(); ++i) {
    const std::string& name = definition.attributes[i];
    if (text::IEquals(name, definition.naming_attribute)) continue;
    const size_t at = std::min(i, form.rows.size());
    form.rows.insert(form.rows.begin() + static_cast<long>(at), AttributeRow(name, kNoAttr));
  }
  return form;
}

bool CLDAPDoc::SaveNewEntry(EntryForm* form, const CLDAPObjDef& definition, const std::string& parent) {
  const auto row = std::find_if(form->rows.begin(), form->rows.end(), [&](const DetailRow& r) {
    return !r.name.empty() && text::IEquals(SavedName(r), definition.naming_attribute);
  });
  if (row == form->rows.end() || row->value.empty() || row->value == kNoAttr) {
    prompter_.Warning("DN Attribute (" + definition.naming_attribute + ") must be non empty");
    return false;
  }
  form->dn = BuildEntryDn(definition.naming_attribute, row->value, parent);
  return SaveEntry(form, true, definition.class_chain);
}

}  // namespace nim::ombrin
