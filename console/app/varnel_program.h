#pragma once

namespace nim::varnel {

// The console program: start-up, the main frame's event loop, clean-up.
// Answers the process's exit code.
int RunVarnel(int argc, char** argv);

}  // namespace nim::varnel
