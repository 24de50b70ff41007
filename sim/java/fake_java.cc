// Stands in for $JAVA_HOME/bin/java when the mailer runs its outside mail
// program: appends its arguments to the file named by FAKE_JAVA_RECORD and
// ends with the exit code in FAKE_JAVA_EXIT (0 when unset), after sleeping
// FAKE_JAVA_SLEEP_MS milliseconds when that is set. Each run is
// recorded as "run <count>" and then one "<length>:<bytes>" line per
// argument, so any byte of an argument survives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_JAVA_RECORD"); path != nullptr) {
    if (std::FILE* out = std::fopen(path, "ab"); out != nullptr) {
      std::fprintf(out, "run %d\n", argc - 1);
      for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "%zu:", std::strlen(argv[i]));
        std::fwrite(argv[i], 1, std::strlen(argv[i]), out);
        std::fputc('\n', out);
      }
      std::fclose(out);
    }
  }
  if (const char* sleep = std::getenv("FAKE_JAVA_SLEEP_MS"); sleep != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleep)));
  }
  const char* code = std::getenv("FAKE_JAVA_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
