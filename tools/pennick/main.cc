// Pennick: imports configurations, sync engines and DSMs into the
// administration service. Run without arguments for its usage.
#include <iostream>
#include <string>
#include <vector>

#include "pennick.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return nim::pennick::RunPennick(args, std::cout, std::cerr);
}
