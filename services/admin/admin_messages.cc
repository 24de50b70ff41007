#include "admin/admin_messages.h"

#include "protocol/string_table.h"

namespace nim::admin {
namespace {

using protocol::StringTableEntry;
using protocol::StringTableRegistration;

const StringTableEntry kTexts[] = {
    {IDS_DATABASE_MISSING, "Varnel.mdb file is missing."},
};

}  // namespace

void RegisterAdminTexts() {
  // Made on first use: a static object of a static library is dropped by the
  // linker when nothing else of its file is used.
  static const StringTableRegistration registration("admin", kTexts);
}
}  // namespace nim::admin
