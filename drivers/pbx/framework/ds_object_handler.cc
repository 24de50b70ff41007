/*
 * Holds what object handlers share, the section name and a pointer to the driver, and passes
 * variable lookups on to that driver.
 */
#include "framework/ds_object_handler.h"

#include "framework/ds_driver_base.h"

using nim::protocol::CWinConfigEx;

namespace nim::dsdriver {

DSObjectHandler::DSObjectHandler(DSDriverBase* owner, CWinConfigEx* /*config*/, const std::string& section)
    : section_(section), owner_(owner) {}

std::string DSObjectHandler::ResolveVariable(const std::string& name) { return owner_->ResolveVariable(name); }

}  // namespace nim::dsdriver
