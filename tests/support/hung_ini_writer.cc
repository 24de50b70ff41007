/*
 * Two promises pass control between the threads: inside_ tells the constructor that the update
 * callback runs, let_go_ lets that callback return and the thread end.
 */
#include "support/hung_ini_writer.h"

#include <stdexcept>

#include "ini/ini_file.h"

namespace nim::test {

HungIniWriter::HungIniWriter(const std::string& path, std::chrono::milliseconds bound)
    : bound_before_(ini::WriteLockBound()) {
  ini::SetWriteLockBound(bound);
  std::shared_future<void> let = let_go_.get_future().share();
  writer_ = std::thread([this, path, let] {
    ini::UpdateDocument(path, [&](ini::IniDocument&) {
      inside_.set_value();
      let.wait();
      return false;  // writes nothing
    });
  });
  if (inside_.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    // No destructor runs when a constructor throws, so the thread is joined and the bound restored
    // here.
    LetGo();
    ini::SetWriteLockBound(bound_before_);
    throw std::runtime_error("no writer came to hold " + path);
  }
}

void HungIniWriter::LetGo() {
  // After the join a second call does nothing, as when the destructor follows an explicit LetGo; a
  // second set_value would throw.
  if (!writer_.joinable()) return;
  let_go_.set_value();
  writer_.join();
}

HungIniWriter::~HungIniWriter() {
  LetGo();
  ini::SetWriteLockBound(bound_before_);
}

}  // namespace nim::test
