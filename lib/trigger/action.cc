/*
 * Builds an Action through one delegating chain: the shorter constructors pass null for the texts
 * they lack, so the four-argument one does all the checking and copying.
 */
#include "trigger/action.h"

#include "trigger/exceptions.h"

namespace nim::trigger {

Action::Action() : host{}, name{}, port(0), data{} {}

Action::Action(const char* host_text, int32_t port_number) : Action(host_text, port_number, nullptr, nullptr) {}

Action::Action(const char* host_text, int32_t port_number, const char* data_text)
    : Action(host_text, port_number, data_text, nullptr) {}

Action::Action(const char* host_text, int32_t port_number, const char* data_text,
               const char* name_text)
    : host{}, name{}, port(port_number), data{} {
  // Checked first because copyBoundedText would turn a null host into an empty text.
  if (host_text == nullptr) throw MemoryException(kwep_source::kObjects, __LINE__);
  kwep_detail::copyBoundedText(host, host_text, __LINE__);
  kwep_detail::copyBoundedText(data, data_text, __LINE__);
  kwep_detail::copyBoundedText(name, name_text, __LINE__);
}

}  // namespace nim::trigger
