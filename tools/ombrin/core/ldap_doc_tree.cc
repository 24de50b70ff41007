// The document's directory tree and entry list.

#include <algorithm>

#include "client/ldap_dn.h"
#include "ldap_doc.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

// A level cut short by the size limit is still shown as far as it was read, after the error
// message.
constexpr int kSizeLimitExceeded = 4;

// The result points into the given entry and is valid only as long as that entry is; null means
// the attribute did not come back.
const LdapAttribute* FindAttribute(const LdapEntry& entry, const char* name) {
  for (const LdapAttribute& attribute : entry.attributes) {
    if (text::IEquals(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

// The entry's RDN in the library's string form; the whole DN when the
// library cannot read it.
std::string FirstComponent(const std::string& dn) {
  std::vector<std::string> rdns;
  if (!ldap::CCLDAP::SplitDn(dn, &rdns) || rdns.empty()) return dn;
  return rdns[0];
}

// The RDN's value without its type, as the list shows it.
std::string FirstValue(const std::string& dn) {
  std::string type;
  std::string value;
  if (ldap::CCLDAP::LeadingAttribute(dn, &type, &value)) return value;
  // Fallback for a DN the library cannot read: "cn=100,ou=x" gives "100", and text without an
  // equals sign is returned whole.
  const size_t equals = dn.find('=');
  const size_t comma = dn.find(',');
  if (equals == std::string::npos) return dn;
  return dn.substr(equals + 1, comma == std::string::npos || comma < equals ? std::string::npos : comma - equals - 1);
}

bool BeginsWithOu(const std::string& dn) { return dn.size() >= 2 && text::IEquals(dn.substr(0, 2), "ou"); }

}  // namespace

// The settings are tried in order for each class and the first whose text contains the lowercased
// name wins. The outer loop runs on, so a later class that matches overrides an earlier one.
// Without a match the unit image stays.
int CLDAPDoc::ClassImage(const std::vector<std::string>& object_classes) const {
  int image = kImageUnit;
  for (const std::string& value : object_classes) {
    const std::string lowered = text::AsciiLowerCopy(value);
    for (const ombrin::ClassImage& entry : settings_.class_images) {
      if (entry.class_text.find(lowered) != std::string::npos) {
        image = entry.image;
        break;
      }
    }
  }
  return image;
}

// The root's text is the full base DN, which ItemDN and GoToEntry rely on. The record of expanded
// items is cleared with the tree, since it refers to items that are gone.
void CLDAPDoc::RebuildTree(const std::string& dn) {
  if (!tree_) return;
  tree_->DeleteAllItems();
  expanded_once_.clear();
  const TreeItem root = tree_->InsertItem(kNoItem, dn, kImageFolder);
  FillChildren(dn, root);
  ExpandItem(root);
  tree_->Select(root);
}

// Inserts one level of entries below the parent and returns how many there were. ExpandItem reads
// 0 as a child with nothing below it.
int CLDAPDoc::FillChildren(const std::string& dn, TreeItem parent) {
  if (!connection_ || !tree_) return 0;
  std::vector<LdapEntry> entries;
  const int rc = connection_->Search(dn, SearchScope::kOneLevel, "(objectclass=*)", {}, false, &entries);
  if (rc != 0) {
    prompter_.Error(ErrorText());
    if (rc != kSizeLimitExceeded) return 0;
  }
  for (const LdapEntry& entry : entries) {
    const LdapAttribute* classes = FindAttribute(entry, "objectclass");
    int image = kImageFolder;
    if (classes) image = BeginsWithOu(entry.dn) ? ClassImage(classes->values) : kImageBlueBall;
    tree_->InsertItem(parent, FirstComponent(entry.dn), image);
  }
  return static_cast<int>(entries.size());
}

// The item's own children must already be in the tree. This loads the level below each of them and
// removes those that have none, so leaf entries do not stay in the tree and are seen in the list
// instead.
void CLDAPDoc::ExpandItem(TreeItem item) {
  if (!tree_ || item == kNoItem) return;
  // FillChildren does not look for items already present, so a second pass would insert the same
  // entries twice.
  if (std::find(expanded_once_.begin(), expanded_once_.end(), item) != expanded_once_.end()) return;
  expanded_once_.push_back(item);
  const std::string dn = ItemDN(item);
  for (TreeItem child : tree_->Children(item)) {
    if (FillChildren(tree_->Text(child) + ", " + dn, child) == 0) tree_->DeleteItem(child);
  }
  tree_->Expand(item);
}

// Joins the texts from the item up to the root: "ou=b" below "ou=a" below the root "o=x" gives
// "ou=b, ou=a, o=x". No item gives an empty string.
std::string CLDAPDoc::ItemDN(TreeItem item) const {
  if (!tree_ || item == kNoItem) return std::string();
  std::string dn = tree_->Text(item);
  for (TreeItem up = tree_->Parent(item); up != kNoItem; up = tree_->Parent(up)) dn += ", " + tree_->Text(up);
  return dn;
}

// An empty DN stands for the selected tree item, and with nothing selected the list is just
// cleared.
void CLDAPDoc::ListEntries(const std::string& dn) {
  if (!list_) return;
  std::string base = dn;
  if (base.empty()) {
    const TreeItem selected = tree_ ? tree_->Selected() : kNoItem;
    if (selected == kNoItem) {
      list_->DeleteAllItems();
      return;
    }
    base = ItemDN(selected);
  }
  std::vector<LdapEntry> entries;
  const int rc = connection_ ? connection_->Search(base, SearchScope::kOneLevel, "(objectclass=*)", {"objectclass"},
                                                   false, &entries)
                             : -1;
  list_->DeleteAllItems();
  if (rc != 0) {
    if (connection_) prompter_.Error(ErrorText());
    if (rc != kSizeLimitExceeded) {
      // This row carries an empty DN, by which OnDelete knows that there is no entry behind it.
      list_->AddItem(kNoEntries, kImageUnit, std::string());
      return;
    }
  }
  for (const LdapEntry& entry : entries) {
    const LdapAttribute* classes = FindAttribute(entry, "objectclass");
    int image = kImageUnit;
    if (classes) image = BeginsWithOu(entry.dn) ? ClassImage(classes->values) : kImageBlueBall;
    list_->AddItem(FirstValue(entry.dn), image, entry.dn);
  }
  if (list_->Count() > 0) list_->SelectItem(0, false);
}

// Selects the deepest tree item found on the way to the entry, lists its children and then marks
// the entry's row. When the entry's own item is already selected, the list is left as it is.
void CLDAPDoc::GoToEntry(const std::string& dn) {
  if (!tree_ || !list_) return;
  const TreeItem root = tree_->Root();
  if (root == kNoItem) return;
  if (!text::IEquals(dn, ItemDN(tree_->Selected()))) {
    std::vector<std::string> components;
    if (!ldap::CCLDAP::SplitDn(dn, &components)) components.clear();
    // The component the base begins with, looked for from the top of the DN.
    const std::string base = tree_->Text(root);
    // For "cn=5,ou=b,ou=a,o=x" and the base "ou=a,o=x", "o=x" does not begin the base but "ou=a"
    // does, so k is 2 and only "ou=b" is left to walk. Component 0 is the entry itself and is
    // looked for in the list. If k stays 1, the root is selected.
    size_t k = 1;
    for (size_t i = components.size(); i-- > 2;) {
      const std::string& c = components[i];
      if (base.size() >= c.size() && text::IEquals(base.substr(0, c.size()), c) &&
          (base.size() == c.size() || base[c.size()] == ',')) {
        k = i;
        break;
      }
    }
    TreeItem current = root;
    if (k >= 2) {
      for (size_t i = k - 1; i >= 1; --i) {
        TreeItem next = kNoItem;
        for (TreeItem child : tree_->Children(current)) {
          if (text::IEquals(tree_->Text(child), components[i])) {
            next = child;
            break;
          }
        }
        if (next == kNoItem) break;
        // Loads the grandchildren of this item, which the step after the next one searches.
        ExpandItem(next);
        tree_->Expand(next);  // also when its first expansion was made before
        current = next;
      }
    }
    tree_->Select(current);
    // Must follow the selection, because the empty DN makes it list the selected item.
    ListEntries(std::string());
  }
  const std::string wanted = FirstValue(dn);
  for (int i = 0; i < list_->Count(); ++i) {
    if (list_->Text(i) == wanted) {
      list_->SelectItem(i, true);
      break;
    }
  }
}

void CLDAPDoc::OnRefresh() {
  if (!IsConnected()) return;
  RebuildTree(settings_.session.base);
  // RebuildTree has just selected the root, so this lists the entries directly below the base.
  ListEntries(std::string());
}

}  // namespace nim::ombrin
