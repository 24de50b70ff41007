#pragma once
// An outside program that reads a file on its standard input and writes
// its result on its standard output, which this process reads: started
// from an argument vector (never through a shell), so a file name is never
// read as a command.

#include <cstddef>
#include <string>
#include <vector>

namespace nim::process {

class InputFilter {
 public:
  InputFilter() = default;
  // Ends the program when it still runs and reaps it.
  ~InputFilter();
  InputFilter(const InputFilter&) = delete;
  InputFilter& operator=(const InputFilter&) = delete;

  // Opens `input_path` for reading as the program's standard input and
  // starts `args[0]` (a path, or a name looked up on PATH) with `args`.
  // False with the reason when the file cannot be opened or the program
  // cannot be started (the exec itself failing included).
  bool Start(const std::vector<std::string>& args, const std::string& input_path, std::string* error);
  // Fills the buffer from the program's output, up to `size` bytes: less
  // only at the end of the output. -1 when reading fails.
  long ReadFull(void* buffer, std::size_t size);
  // Waits for the program to end: its exit code, 128 + the signal that
  // ended it, or -1 when none was started.
  int Finish();

 private:
  int pid_ = -1;
  int output_ = -1;
};

}  // namespace nim::process
