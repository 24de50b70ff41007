#pragma once
// The built-in functions of the rule language. Each takes its arguments from
// the top of the evaluation stack (last argument on top), pushes one result
// and reports success; a reported failure empties the whole expression.

#include <deque>
#include <functional>
#include <string>

namespace nim::lumbra {

using EvalStack = std::deque<std::string>;

// Looks up (scope, major code, minor code) in the reference table; throws on
// a database failure.
using ReferenceLookup =
    std::function<std::string(const std::string& scope, const std::string& majorCode, const std::string& minorCode)>;

// The lookup through ODBC on the process-wide reference data source.
ReferenceLookup DatabaseReferenceLookup();

// Runs the built-in `name`; false, with the stack unchanged, for a name that
// is no built-in or when the stack holds too few arguments; false too for a
// condition of IF that is neither "TRUE" nor "FALSE" and for a failed
// reference lookup (their arguments are then already taken).
bool EvaluateFunction(const std::string& name, EvalStack& stack);

// The number of arguments the built-in `name` takes ("PRESENT" included);
// -1 for a name that is no built-in.
int BuiltinArity(const std::string& name);
bool EvaluateFunction(const std::string& name, EvalStack& stack, const ReferenceLookup& lookup);

}  // namespace nim::lumbra
