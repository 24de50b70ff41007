// Tolvin: writes one start parameter of a wrapped service into the machine's
// registry. Run without arguments for its usage.
#include <iostream>
#include <string>
#include <vector>

#include "tolvin.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return nim::tolvin::RunTolvin(args, nim::registry::MachineRegistry(), std::cout);
}
