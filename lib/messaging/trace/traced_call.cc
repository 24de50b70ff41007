/*
 * Keeps one trace target for the process in atomics and runs stub calls through TracedCall, which
 * numbers the call, writes the request element, makes the call, reports a failure and writes the
 * response element. Each element is written under its own hold of the target's lock, and the lock
 * is free during the call itself. Elements of other threads may therefore stand between a request
 * and its response, and the number ties the two together. xml_trace_set replaces the file under
 * the same lock, so a stream must be taken out through it before it is closed.
 */
#include "messaging/trace/traced_call.h"

#include <cinttypes>

#include "messaging/fennor.h"
#include "messaging/trace/xml_trace_stream.h"

namespace nim::dravik {
namespace {

// The target's members; each read and written whole. The file is changed
// only while its lock is held (xml_trace_set), and an element takes its
// file under that lock, so an element never outlives the stream it writes.
std::atomic<std::FILE*> g_file{nullptr};
std::atomic<long*> g_lock{nullptr};
std::atomic<TraceLockOperation> g_lock_operation{nullptr};
std::atomic<TraceLockOperation> g_unlock_operation{nullptr};
std::atomic<std::time_t (*)()> g_clock{nullptr};

// Holds the target's lock for one element; file() is the target's file as
// it stands under the lock (null: the trace was switched off meanwhile).
class ElementHold {
 public:
  // Lock and unlock operation are read once and kept, so the destructor releases the lock that was
  // taken even if xml_trace_set installs another one meanwhile.
  ElementHold() : lock_(g_lock.load()), unlock_(g_unlock_operation.load()) {
    TraceLockOperation lock_operation = g_lock_operation.load();
    // A lock that cannot be taken still lets the element be written.
    if (lock_ != nullptr && lock_operation != nullptr) lock_operation(lock_);
    // Must follow the locking: a file read earlier could be replaced and closed before the element
    // is written.
    file_ = g_file.load();
  }
  ~ElementHold() {
    if (lock_ != nullptr && unlock_ != nullptr) unlock_(lock_);
  }
  // A copy would release the lock a second time.
  ElementHold(const ElementHold&) = delete;
  ElementHold& operator=(const ElementHold&) = delete;
  std::FILE* file() const { return file_; }

 private:
  long* lock_;
  TraceLockOperation unlock_;
  std::FILE* file_ = nullptr;
};

std::time_t Now() {
  std::time_t (*clock)() = g_clock.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

void FormatTime(std::time_t when, char (&text)[50]) {
  std::tm local{};
  localtime_r(&when, &local);
  // The array is passed by reference, so sizeof gives 50 and not the size of a pointer. After a
  // result of 0 the contents are unspecified, hence the empty string.
  if (std::strftime(text, sizeof text, "%m/%d/%Y %T", &local) == 0) text[0] = '\0';
}

// The handle's address in full: 16 hexadecimal digits on this platform.
uintptr_t Address(const void* client) { return reinterpret_cast<uintptr_t>(client); }

void RenderAtDepthOne(std::FILE* file, const vomax::RecordDescriptor& record, void* value) {
  // The stream keeps the address of this local, so it must not be used after the return.
  std::FILE* holder = file;
  XDR stream;
  MakeTraceStream(&stream, &holder, 1);
  RenderRecord(&stream, record, value);
}

}  // namespace

long xml_trace_lock = -1;
std::atomic<int32_t> xml_trace_counter{0};

void xml_trace_set(std::FILE* file, long* lock, TraceLockOperation lock_operation,
                   TraceLockOperation unlock_operation) {
  {
    // Takes the lock of the old target, which waits for an element in progress, and releases it at
    // the end of the block, before a new lock is installed.
    ElementHold wait_for_writer;
    g_file.store(file);
  }
  g_lock_operation.store(lock_operation);
  g_unlock_operation.store(unlock_operation);
  // Stored last, while ElementHold reads it first, so a holder that sees the new lock also sees
  // its operations.
  g_lock.store(lock);
}

void WriteRequestElement(std::FILE* file, const vomax::StubEntry& entry, int32_t unique, const void* client,
                         std::time_t when, void* request) {
  char time_text[50];
  FormatTime(when, time_text);
  std::fprintf(file,
               "<request_%s_VOMAX_INTERACTIONS name=\"%s\" time=\"%s\" unique=\"%ld\" CLIENT=\"%016" PRIXPTR "\">\n",
               entry.operation, entry.name, time_text, static_cast<long>(unique), Address(client));
  RenderAtDepthOne(file, *entry.request, request);
  std::fprintf(file, "</request_%s_VOMAX_INTERACTIONS>\n", entry.operation);
}

void WriteResponseElement(std::FILE* file, const vomax::StubEntry& entry, int32_t unique, int status,
                          const void* client, std::time_t when, void* response) {
  char time_text[50];
  FormatTime(when, time_text);
  std::fprintf(file,
               "<response_%s_VOMAX_INTERACTIONS name=\"%s\" time=\"%s\" unique=\"%ld\" rc=\"%d\" CLIENT=\"%016" PRIXPTR
               "\">\n",
               entry.operation, entry.name, time_text, static_cast<long>(unique), status, Address(client));
  if (response != nullptr) RenderAtDepthOne(file, *entry.response, response);
  std::fprintf(file, "</response_%s_VOMAX_INTERACTIONS>\n", entry.operation);
}

void* TracedCall(const vomax::StubEntry& entry, void* request, void* result, CLIENT* client) {
  // fetch_add gives the old value, so the first call gets 1. The number is taken before the target
  // is looked at, so untraced calls use one up too.
  const int32_t unique = xml_trace_counter.fetch_add(1) + 1;
  // A look without the lock, which spares untraced calls the locking. The file may change right
  // after it, so it is checked again under the hold.
  if (g_file.load() != nullptr) {
    ElementHold hold;
    if (hold.file() != nullptr) WriteRequestElement(hold.file(), entry, unique, client, Now(), request);
  }
  // No hold exists here, so a slow answer does not keep other threads from writing their elements.
  const clnt_stat status = vomax::CallProcedure(entry, request, result, client);
  if (status != RPC_SUCCESS) {
    std::fprintf(stderr, "vomax_clnt:%s - rc=%d\n", entry.operation, static_cast<int>(status));
    std::fflush(stderr);
  }
  void* answer = vomax::StubResult(entry, status, result);
  if (g_file.load() != nullptr) {
    ElementHold hold;
    if (hold.file() != nullptr) {
      // The record goes in by status, not by the value of answer, which can be non-null after a
      // failed connect.
      WriteResponseElement(hold.file(), entry, unique, static_cast<int>(status), client, Now(),
                           status == RPC_SUCCESS ? result : nullptr);
    }
  }
  return answer;
}

void CloseLoadTimeTrace(std::FILE* file) {
  // Only the file changes; lock and operations are put back as they were. Once this returns no
  // writer has the stream, so the closing line needs no lock.
  xml_trace_set(nullptr, g_lock.load(), g_lock_operation.load(), g_unlock_operation.load());
  std::fputs("</FENLIB51_DLL_PROCESS_ATTACH>\n", file);
  std::fclose(file);
}

void SetTraceClock(std::time_t (*clock)()) { g_clock.store(clock); }

}  // namespace nim::dravik

extern "C" void vomax_xml_trace(void* file) {
  // The pointer must be a std::FILE* or null. Null stops the trace but leaves the lock and its
  // operations installed.
  nim::dravik::xml_trace_set(static_cast<std::FILE*>(file), &nim::dravik::xml_trace_lock, fenlib_mutex_lock,
                             fenlib_mutex_unlock);
}
