#pragma once
// Attribute names that arrive from outside (the trigger agent's messages)
// become steps of change-node paths. Only a plain LDAP attribute
// description may: a name (descr) or a numeric OID, optionally followed by
// ";"-separated options, and never a step the change-node tree or this
// driver reads as a marker of its own ("opType", "opTypeX" ...).

#include <string>
#include <string_view>

namespace nim::ldap::CCLDAP {

// Longest attribute description taken; real names are a few dozen bytes.
constexpr size_t kMaxAttributeNameLength = 256;

// descr = leadkeychar *keychar, or numericoid = number 1*("." number),
// then *(";" 1*keychar).
bool IsAttributeDescription(std::string_view name);

// Empty when the name may become a leaf; otherwise why it may not.
std::string RefuseAttributeName(std::string_view name);

}  // namespace nim::ldap::CCLDAP
