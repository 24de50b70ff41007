// A 50 MB server log in the console's message log viewer: read, filtered
// and split into the list's rows (newest first) and set into the list's
// model; and read into the full view by its loader thread, a piece per
// queued call, until the view is enabled.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <string>

#include "log_entry.h"
#include "message_detail_dlg.h"
#include "message_log_dlg.h"
#include "rich_edit_ex.h"

namespace nim::varnel {
namespace {

constexpr size_t kLogBytes = 50u << 20;

// A log of warnings and errors as the servers write them, a few entries
// running over two lines; made once per run.
const std::string& LogPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/nimbrel_log_load_XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    const std::string file = std::string(folder) + "/dsmA.log";
    std::ofstream out(file, std::ios::binary);
    size_t written = 0;
    for (int i = 0; written < kLogBytes; ++i) {
      std::string line = std::string(i % 4 == 0 ? "-E:" : "-W:") + "12/12/26-19:00:00 change " + std::to_string(i) +
                         " for cn=user" + std::to_string(i) + ",ou=people,o=corp applied to the store";
      if (i % 50 == 0) line += "\nsecond line of a long text";
      line += "|DSM|dsmA|TID:" + std::to_string(1000 + i % 97) + "\n";
      out << line;
      written += line.size();
    }
    return file;
  }();
  return path;
}

void BM_LogIntoRows(benchmark::State& state) {
  const std::string& path = LogPath();
  const LogTypeFilter filter = state.range(0) == 0 ? LogTypeFilter::kAll : LogTypeFilter::kError;
  LogRowsModel model;
  size_t rows = 0;
  for (auto _ : state) {
    LogLoadResult result = LoadLogRows(path, filter);
    rows = result.rows.size();
    model.SetRows(std::move(result.rows));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
}
BENCHMARK(BM_LogIntoRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LogIntoFullView(benchmark::State& state) {
  const std::string& path = LogPath();
  for (auto _ : state) {
    CMessageDetailDlg dialog;
    dialog.content = path;
    dialog.singleEntry = false;
    dialog.titleSuffix = "dsmA";
    dialog.show();
    QElapsedTimer waited;
    waited.start();
    while (!(dialog.view()->isEnabled() && !dialog.loading()) && waited.elapsed() < 600000)
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!dialog.view()->isEnabled()) state.SkipWithError("the full view did not finish loading in 10 minutes");
    state.PauseTiming();
    dialog.close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
}
BENCHMARK(BM_LogIntoFullView)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(nim::varnel::LogPath()).parent_path());
  return 0;
}
