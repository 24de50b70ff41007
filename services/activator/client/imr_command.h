#pragma once
// The commands of nimbrel-imr, the activator's command-line client:
//
//   add|update <name> -c "<command line>" [-w <folder>] [-a normal|manual]
//   remove|activate|shutdown <name>
//   list
//
// The activator is the ORB's initial reference "ImplRepoService".

#include <omniORB4/CORBA.h>

#include <ostream>
#include <string>
#include <vector>

namespace nim::activator {

// Runs one command (the words after the ORB's options); answers the exit
// code: 0 on success, 1 with a message on `err` otherwise.
int RunImrCommand(CORBA::ORB_ptr orb, const std::vector<std::string>& words, std::ostream& out,
                  std::ostream& err);

}  // namespace nim::activator
