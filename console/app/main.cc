// Varnel, the operator console of the administration service.
#include "orb_session.h"
#include "varnel_program.h"

// A call the operator stopped waiting for may still run: the process then
// ends at once rather than wait for it in the ORB's clean-up.
int main(int argc, char** argv) { return nim::varnel::LeaveProcess(nim::varnel::RunVarnel(argc, argv)); }
