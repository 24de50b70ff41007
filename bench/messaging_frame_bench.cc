// The cost of the operation frame around one call: the checks, the access-key
// lookup and the outcome, with the API log off (nothing is formatted) and on
// (every line formatted, written and flushed to a file). The call itself
// answers at once, so what is measured is the library's own share.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/operation_frame.h"

namespace {

using namespace nim::fennor;

int CallOnce(ThreadData* context) {
  static const OperationSpec spec{"bench_op"};
  OperationSteps steps;
  steps.log_arguments = [] { api_log_str(__LINE__, spec.tag, "  extension", "4711"); };
  steps.call = [](CallAnswer& answer) {
    answer.err_no = 0;
    answer.return_code = 1;
    return true;
  };
  return RunOperation(context, spec, 1234, steps);
}

void Run(benchmark::State& state, bool log_on) {
  CurrentContext();
  init_access_key_table();
  register_access_key(1234);
  ApiLogSettings settings;
  const std::string prefix = "/tmp/messaging_frame_bench_" + std::to_string(reinterpret_cast<uintptr_t>(&state));
  if (log_on) settings.logfile_prefix = prefix;
  ConfigureApiLog(settings);
  api_log_open();
  ThreadData* context = mallocThreadData();
  context->client = reinterpret_cast<struct __rpc_client*>(0x1);
  for (auto _ : state) benchmark::DoNotOptimize(CallOnce(context));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  freeThreadData(context);
  ConfigureApiLog(ApiLogSettings());
  std::remove((prefix + "1.txt").c_str());
  std::remove((prefix + "2.txt").c_str());
}

void BM_FrameLogOff(benchmark::State& state) { Run(state, false); }
void BM_FrameLogOn(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_FrameLogOff);
BENCHMARK(BM_FrameLogOn);

}  // namespace

BENCHMARK_MAIN();
