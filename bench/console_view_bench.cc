// Time of one status refresh of the console's main view with 2,000 DSMs:
// the poll through the ORB into the cache, and the DSM list rebuilt from it.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "client_view.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "scripted_admin.h"

namespace {

using namespace nim::varnel;

// Starts no timer, so no poll tick adds a refresh of its own between the timed calls.
class IdleTimer : public ViewTimer {
 public:
  void SetTimer(int) override {}
  void KillTimer() override {}
};

struct Fixture {
  explicit Fixture(int dsms) {
    for (int i = 0; i < dsms; ++i) {
      // 7919 is prime and does not divide 2000, so with 2,000 DSMs the remainders visit each
      // number below 2000 once, in scattered order: 0, 1919, 1838 and so on. A count of 7919 would
      // give every DSM the name DSM_0.
      const std::string name = "DSM_" + std::to_string((i * 7919) % dsms);
      admin.config->definedDS.push_back(testing::MakeDSM(name, 0, "PBX", "cfg", "comment"));
      admin.device->polled.push_back({name, i % 10});
    }
    admin.config->definedSE = {testing::MakeSE("SE1")};
    ViewPorts ports;
    ports.prompt = &prompt;
    ports.connected = [] { return true; };
    ports.services = admin.Services();
    ports.timer = &timer;
    ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
    view = std::make_unique<CGWClientView>(std::move(ports));
    view->OnInitialUpdate();
  }
  // The view is given pointers to prompt and timer through its ports, so it is declared after them
  // and destroyed before them.
  testing::ServedAdmin admin;
  testing::RecordingPrompt prompt;
  IdleTimer timer;
  std::unique_ptr<CGWClientView> view;
};

void BM_PollDSMStates(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.view->PollDSMStates());
  // Counts DSMs, not polls, so the reported rate is in DSMs per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PollDSMStates)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_FillDSMList(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  f.view->dsmList()->SelectRows({1, 500, 1500});
  for (auto _ : state) f.view->FillDSMList();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillDSMList)->Arg(2000)->Unit(benchmark::kMillisecond);

// A whole refresh, as command 1102 and every poll tick run it.
void BM_OnRefresh(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) f.view->OnRefresh();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OnRefresh)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // QApplication picks its platform plugin when constructed, so the default has to be set before
  // it. A value already in the environment wins; without one, no display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
