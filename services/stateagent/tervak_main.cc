// Tervak, the state agent: keeps every DSM and the sync engine at its goal.
#include "state_agent.h"

int main(int argc, char** argv) { nim::tervak::StateAgentMain(argc, argv); }
