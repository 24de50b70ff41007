// The process entry of every server program.
#include "server/server_main.h"

int main(int argc, char** argv) {
  return nim::server::ServerMain(argc, argv, &nim::server::CreateServer);
}
