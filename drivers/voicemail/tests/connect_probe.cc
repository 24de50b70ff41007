// A program that opens the driver's messaging connection to the voice-mail
// server on 127.0.0.1 as a process of its own, so that the messaging
// library it binds reads the port range of this process's installation
// root. Prints "opened", or "failed after N ms: " and the driver's text.
#include <chrono>
#include <cstdio>
#include <memory>

#include "driver/vomax_connector.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/win_config.h"

int main() {
  auto config = std::make_unique<nim::protocol::CWinConfigEx>(nullptr, 2);
  config->PutString("conn", "Server", "127.0.0.1");
  config->PutString("conn", "login", "sysadm");
  config->PutString("conn", "password", "secret");
  nim::voicemail::VomaxConnector connector(nullptr, config.get(), "conn");
  const auto start = std::chrono::steady_clock::now();
  try {
    connector.Open();
    std::printf("opened\n");
  } catch (const nim::protocol::DSProtocolException& e) {
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::printf("failed after %ld ms: %s\n", ms, e.Remarks());
  }
  std::fflush(stdout);
  return 0;
}
