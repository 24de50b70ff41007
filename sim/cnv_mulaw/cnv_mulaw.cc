// Stands in for the outside program cnv_mulaw: reads a mu-law voice file on
// its standard input and writes it as the voice stream (format 1) on its
// standard output, with the messaging library's codec; "-c" reads plain
// mu-law (format 4), no option bit-reversed mu-law (format 5).
//
// For tests: appends "run <count>", one "<length>:<bytes>" line per
// argument and "stdin <bytes read>" to the file named by CNV_MULAW_RECORD,
// and ends with the exit code in CNV_MULAW_EXIT (writing nothing) when
// that is set and not 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/local_conversion.h"

int main(int argc, char** argv) {
  int format = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) {
      format = 4;
    } else {
      std::fprintf(stderr, "cnv_mulaw: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::FILE* input = std::tmpfile();
  if (input == nullptr) return 1;
  long long read = 0;
  std::vector<char> block(65536);
  for (size_t got; (got = std::fread(block.data(), 1, block.size(), stdin)) > 0;) {
    if (std::fwrite(block.data(), 1, got, input) != got) return 1;
    read += static_cast<long long>(got);
  }
  if (const char* path = std::getenv("CNV_MULAW_RECORD"); path != nullptr) {
    if (std::FILE* out = std::fopen(path, "ab"); out != nullptr) {
      std::fprintf(out, "run %d\n", argc - 1);
      for (int i = 1; i < argc; ++i) {
        std::fprintf(out, "%zu:", std::strlen(argv[i]));
        std::fwrite(argv[i], 1, std::strlen(argv[i]), out);
        std::fputc('\n', out);
      }
      std::fprintf(out, "stdin %lld\n", read);
      std::fclose(out);
    }
  }
  if (const char* code = std::getenv("CNV_MULAW_EXIT"); code != nullptr && std::atoi(code) != 0) {
    return std::atoi(code);
  }
  if (std::fseek(input, 0, SEEK_SET) != 0) return 1;
  const int error = nim::fennor::convert_stream_locally(input, format, stdout, 1, nullptr, nullptr);
  std::fclose(input);
  if (std::fflush(stdout) != 0) return 1;
  return error == 0 ? 0 : 1;
}
