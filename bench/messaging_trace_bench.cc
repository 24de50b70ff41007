// The XML trace of the trace build. Rendering the largest responses
// (get_session_data_4_RESP holds 128 sessions, get_admin_data_4_RESP the
// whole administration record) into a file, and eight threads whose traced
// calls all go into one file under the trace lock. The calls answer at once
// through a client handle that codes nothing, so what is measured is the
// trace's own share: rendering, formatting and waiting for the lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "messaging/fennor.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/trace/xml_trace_stream.h"

namespace {

using namespace nim;

// A file that takes everything and keeps nothing, as a trace on a fast disk.
std::FILE* Sink() { return std::fopen("/dev/null", "w"); }

void RenderInto(std::FILE* file, const vomax::RecordDescriptor& descriptor, const void* value) {
  XDR stream;
  dravik::MakeTraceStream(&stream, &file, 1);
  dravik::RenderRecord(&stream, descriptor, value);
}

template <typename Record>
void Render(benchmark::State& state, const vomax::RecordDescriptor& descriptor) {
  auto value = std::make_unique<Record>();
  std::memset(value.get(), 'A', sizeof *value);
  // The size of one rendering, measured once in memory.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* memory = open_memstream(&text, &size);
  RenderInto(memory, descriptor, value.get());
  std::fclose(memory);
  std::free(text);
  std::FILE* file = Sink();
  for (auto _ : state) RenderInto(file, descriptor, value.get());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
  std::fclose(file);
}

void BM_RenderSessionData(benchmark::State& state) {
  Render<get_session_data_4_RESP>(state, vomax::get_session_data_4_RESP_descriptor);
}
BENCHMARK(BM_RenderSessionData)->Unit(benchmark::kMicrosecond);

void BM_RenderAdminData(benchmark::State& state) {
  Render<get_admin_data_4_RESP>(state, vomax::get_admin_data_4_RESP_descriptor);
}
BENCHMARK(BM_RenderAdminData)->Unit(benchmark::kMicrosecond);

// A client handle whose calls succeed at once without coding anything.
clnt_stat AnswerAtOnce(CLIENT*, rpcproc_t, xdrproc_t, void*, xdrproc_t, void*, timeval) { return RPC_SUCCESS; }
void Nothing(CLIENT*) {}
void NoError(CLIENT*, rpc_err* error) { *error = rpc_err{}; }
bool_t NoFree(CLIENT*, xdrproc_t, void*) { return TRUE; }
bool_t NoControl(CLIENT*, u_int, void*) { return FALSE; }
__rpc_client::clnt_ops g_answer_ops = {AnswerAtOnce, Nothing, NoError, NoFree, Nothing, NoControl};

std::FILE* g_shared_trace = nullptr;

// Each thread makes traced calls of the check for new messages into the
// one trace file.
void BM_EightThreadsTraceIntoOneFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared_trace = Sink();
    vomax_xml_trace(g_shared_trace);
  }
  CLIENT client{};
  client.cl_ops = &g_answer_ops;
  check_new_messages_RQST request{};
  std::strcpy(request.extension, "4711");
  for (auto _ : state) {
    check_new_messages_RESP response{};
    benchmark::DoNotOptimize(vomax::api_check_new_messages_1(&request, &response, &client));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    vomax_xml_trace(nullptr);
    std::fclose(g_shared_trace);
  }
}
BENCHMARK(BM_EightThreadsTraceIntoOneFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
