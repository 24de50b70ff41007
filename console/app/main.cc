// Varnel, the operator console of the administration service.
#include "varnel_program.h"

int main(int argc, char** argv) { return nim::varnel::RunVarnel(argc, argv); }
