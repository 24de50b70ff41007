#include "messaging/convert_format.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/audio_files.h"
#include "messaging/connect.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/subscriber_admin.h"
#include "messaging/transport.h"
#include "support/temp_dir.h"
#include "session_fixture.h"
#include "support/voicemail_server.h"

namespace nim::fennor {
namespace {

using Bytes = std::vector<uint8_t>;
using vmsim::Profile;

Bytes Read(const std::string& path) {
  const std::string s = test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}
bool Exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}
// Reads an argument word, highest byte first: the bytes 0, 0, 32, 0 give 32 * 256 = 8192. Four
// bytes must remain from `at` on, as the length is not checked here.
uint32_t Big32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// One progress report: phase 1 while the source goes out, phase 4 while the result comes in, with
// the bytes so far and a 1 in `last` on the closing report.
struct Call {
  int phase, total, last;
};
// The first parameter is the pointer Convert passed along, so it must be the vector of calls and
// nothing else.
int Record(void* calls, int phase, int total, int last, const void*, int) {
  static_cast<std::vector<Call>*>(calls)->push_back({phase, total, last});
  return 0;
}

// An 8-bit 8000 Hz WAVE of a tone, `bytes` long with its header.
std::string ToneWave(const test::TempDir& dir, const std::string& name, size_t bytes) {
  // `bytes` counts the header too, so it must be at least kWaveHeaderBytes, or the unsigned
  // subtraction wraps to a huge size.
  Bytes data(bytes - kWaveHeaderBytes);
  // The samples swing between 38 and 218 around 128, so the cast to a byte cannot wrap.
  for (size_t n = 0; n < data.size(); ++n) data[n] = static_cast<uint8_t>(128 + 90 * std::sin(n * 0.3));
  Bytes file(kWaveHeaderBytes);
  make_wave_header(13, static_cast<uint32_t>(data.size()), file.data());
  file.insert(file.end(), data.begin(), data.end());
  return dir.Write(name, std::string(file.begin(), file.end()));
}

class ConvertFormatTest : public SessionTest {
 protected:
  std::vector<vmsim::Request> Requests(uint32_t procedure) {
    std::vector<vmsim::Request> found;
    for (const vmsim::Request& r : (*vm_)->Requests()) {
      if (r.procedure == procedure) found.push_back(r);
    }
    return found;
  }
  // Without `calls` the callback is null as well, so the tests cover conversions both with and
  // without progress reports.
  int Convert(int mode, const std::string& source, int from, const std::string& target, int to,
              std::vector<Call>* calls = nullptr) {
    return T_vomax_convert_format_streamed(context_, key_, mode, source.c_str(), from, target.c_str(), to, calls,
                                           calls != nullptr ? &Record : nullptr);
  }
};

TEST_F(ConvertFormatTest, LocalModeNeedsNoConnectionNorKey) {
  ThreadData* unconnected = mallocThreadData();
  const std::string source = ToneWave(dir_, "t.wav", 4000), target = dir_.File("t.vox");
  EXPECT_EQ(T_vomax_convert_format(unconnected, 0, 2, source.c_str(), 13, target.c_str(), 1), 0);
  EXPECT_EQ(unconnected->last_error, ERR_0);
  EXPECT_GT(Read(target).size(), 48u);
  // Every other mode needs the connection.
  EXPECT_EQ(T_vomax_convert_format(unconnected, 0, 3, source.c_str(), 13, target.c_str(), 1), -1);
  EXPECT_EQ(unconnected->last_error, ERR_NOT_CONN);
  freeThreadData(unconnected);
  EXPECT_EQ(T_vomax_convert_format(nullptr, 0, 2, source.c_str(), 13, target.c_str(), 1), -1);
}

TEST_F(ConvertFormatTest, ArgumentChecks) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 4000), target = dir_.File("t.vox");
  // The rows about keys use mode 1, because mode 2 works even with key 0, as the test before
  // shows.
  const struct {
    int key, mode;
    std::string source;
    int from;
    std::string target;
    int to;
    int error;
  } cases[] = {
      {key_, 2, "", 13, target, 1, ERR_INV_FILE},
      {key_, 2, source, 13, "", 1, ERR_INV_FILE},
      {key_, 4, source, 13, target, 1, ERR_INV_ARG},
      {key_, 0, source, 13, target, 1, ERR_INV_ARG},
      {key_, 2, source, 16, target, 1, ERR_NO_SUPPORT},
      {key_, 2, source, 13, target, 18, ERR_NO_SUPPORT},
      {key_, 2, source, 13, target, 0, ERR_NO_SUPPORT},
      {0, 1, source, 13, target, 1, ERR_INV_ARG},
      {key_ + 100, 1, source, 13, target, 1, ERR_ACC_PERM},
      {key_, 2, source, 12, target, 1, ERR_NO_SUPPORT},
      {key_, 2, source, 17, target, 1, ERR_NO_SUPPORT},
      {key_, 2, source, 3, target, 1, ERR_CLIENT_SYSTEM},  // the WAVE is format 13
  };
  // Opening the session may have sent requests already, so the count is compared with this value
  // and not with zero.
  const size_t before = (*vm_)->Requests().size();
  for (const auto& c : cases) {
    EXPECT_EQ(T_vomax_convert_format(context_, c.key, c.mode, c.source.c_str(), c.from, c.target.c_str(), c.to), -1) << c.mode << " " << c.from << "->" << c.to;
    EXPECT_EQ(context_->last_error, c.error) << c.mode << " " << c.from << "->" << c.to;
  }
  EXPECT_EQ((*vm_)->Requests().size(), before) << "nothing reached the server";
}

// A target naming the source (the same path, a second path, a hard link)
// is refused in every mode, and the source keeps every byte.
TEST_F(ConvertFormatTest, SameFileIsRefusedInEveryModeAndKeptWhole) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 5336);
  const Bytes original = Read(source);
  // Neither the link nor the dotted path equals the source as a string, so comparing names would
  // miss both.
  const std::string link = dir_.File("link.wav");
  std::filesystem::create_hard_link(source, link);
  const std::string dotted = dir_.path() + "/./t.wav";
  const size_t before = (*vm_)->Requests().size();
  // Three targets, three modes and two output formats make 18 calls. The source is read back after
  // each, because merely opening it for writing would empty it.
  for (const std::string& target : {source, dotted, link}) {
    for (int mode : {1, 2, 3}) {
      for (int to : {13, 1}) {  // a copy, and a conversion
        SCOPED_TRACE(target + " mode " + std::to_string(mode) + " to " + std::to_string(to));
        EXPECT_EQ(Convert(mode, source, 13, target, to), -1);
        EXPECT_EQ(context_->last_error, ERR_INV_FILE);
        EXPECT_EQ(Read(source), original);
      }
    }
  }
  // The server fails mode 3 over to the local conversion: still refused.
  (*vm_)->Command("answer 74 62 -1");
  EXPECT_EQ(Convert(3, source, 13, source, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_EQ(Read(source), original);
  // The count includes the mode 3 call just made: the refusal comes before procedure 74 is asked,
  // so the prepared answer is not even used.
  EXPECT_EQ((*vm_)->Requests().size(), before) << "nothing reached the server";
  // These two return the error code itself, where the T_vomax calls return -1 and leave the code
  // in last_error.
  EXPECT_EQ(convert_file_locally(source.c_str(), 13, link.c_str(), 1, nullptr, nullptr), ERR_INV_FILE);
  EXPECT_EQ(copy_voice_file(source.c_str(), 13, source.c_str(), nullptr, nullptr), ERR_INV_FILE);
  EXPECT_EQ(Read(source), original);
}

// A conversion that fails leaves an existing target as it was and no file
// of its own beside it; one that succeeds replaces the target.
TEST_F(ConvertFormatTest, TargetIsReplacedOnlyWhenTheConversionSucceeds) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 20000);
  const std::string target = dir_.Write("old.vox", "previous contents");
  (*vm_)->Command("drop 59");
  // Procedure 59 fetches the result, so this conversion fails late, after the source has gone out.
  EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
  EXPECT_EQ(test::ReadFile(target), "previous contents");
  (*vm_)->Command("clear");
  const std::string wrong = dir_.Write("notwave.wav", "not a wave file at all");
  EXPECT_EQ(Convert(2, wrong, 13, target, 1), -1);
  EXPECT_EQ(test::ReadFile(target), "previous contents");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // rfind with position 0 matches only at the start of the name, so this tests for a prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".fennor-", 0), std::string::npos) << entry.path();
  }
  namespace fs = std::filesystem;
  // This is 0640, unlike the 0644 a new file gets under the common umask 022, so a replacement
  // that did not take over the old mode would show.
  const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(target, kept);
  ASSERT_EQ(Convert(2, source, 13, target, 1), 0) << context_->last_error;
  EXPECT_NE(test::ReadFile(target), "previous contents");
  EXPECT_EQ(fs::status(target).permissions(), kept) << "the replaced target keeps its permissions";
  ASSERT_EQ(Convert(2, source, 13, target, 13), 0) << context_->last_error;
  EXPECT_EQ(Read(target), Read(source));
}

TEST_F(ConvertFormatTest, OlderServerRefusesServerModesAndCannotAnswerTheTest) {
  Open(Profile::kG2);
  const std::string source = ToneWave(dir_, "t.wav", 4000), target = dir_.File("t.vox");
  const size_t before = (*vm_)->Requests().size();
  EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  // Mode 1 is refused on the client. The count is taken before the mode 3 call, which may send a
  // request of its own.
  EXPECT_EQ((*vm_)->Requests().size(), before);
  EXPECT_EQ(Convert(3, source, 13, target, 1), -1);
  // A question that fails is not a refusal: mode 3 reports the failure and does not turn to the
  // local conversion, unlike in the next test.
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
}

TEST_F(ConvertFormatTest, PairTheServerRefusesIsConvertedLocallyInMode3) {
  Open(Profile::kG44);
  (*vm_)->Command("answer 74 62 -1");
  const std::string source = ToneWave(dir_, "t.wav", 4000), target = dir_.File("t.vox");
  ASSERT_EQ(Convert(3, source, 13, target, 1), 0) << context_->last_error;
  EXPECT_EQ(context_->last_error, ERR_0);
  // One question (74) and no source block (58), so the target can only be the work of the local
  // conversion.
  EXPECT_EQ(Requests(74).size(), 1u);
  EXPECT_TRUE(Requests(58).empty());
  const std::string local = dir_.File("local.vox");
  ASSERT_EQ(convert_file_locally(source.c_str(), 13, local.c_str(), 1, nullptr, nullptr), 0);
  EXPECT_EQ(Read(target), Read(local));
  // In mode 1 the refusal stands.
  EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
}

TEST_F(ConvertFormatTest, ServerConvertsASourceOfExactlyOneBlock) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 8192), target = dir_.File("t.vox");
  std::vector<Call> calls;
  ASSERT_EQ(Convert(1, source, 13, target, 1, &calls), 0) << context_->last_error;
  const auto sent = Requests(58);
  // A source that ends on a full block needs a second, empty request to mark its end: the 8192
  // bytes go out as 8192 and then 0.
  ASSERT_EQ(sent.size(), 2u);
  // access_key, convert_location, first_block, input_format, output_format, nbr_bytes
  EXPECT_EQ(Big32(sent[0].arguments, 8), 1u);
  // The arguments are words of four bytes, so first_block, the third, is at offset 8 and
  // nbr_bytes, the sixth, at 20.
  EXPECT_EQ(Big32(sent[0].arguments, 20), 8192u);
  EXPECT_EQ(Big32(sent[1].arguments, 8), 0u);
  EXPECT_EQ(Big32(sent[1].arguments, 20), 0u);
  // Two reports for the two uploads and at least one for the result. The empty block adds no
  // bytes, so the second report repeats 8192 and differs in `last`.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].phase, 1);
  EXPECT_EQ(calls[0].total, 8192);
  EXPECT_EQ(calls[0].last, 0);
  EXPECT_EQ(calls[1].phase, 1);
  EXPECT_EQ(calls[1].total, 8192);
  EXPECT_EQ(calls[1].last, 1);
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].phase, 4);
  EXPECT_EQ(calls.back().last, 1);
  EXPECT_EQ(static_cast<size_t>(calls.back().total), Read(target).size());
  const std::string local = dir_.File("local.vox");
  ASSERT_EQ(convert_file_locally(source.c_str(), 13, local.c_str(), 1, nullptr, nullptr), 0);
  EXPECT_EQ(Read(target), Read(local));
}

TEST_F(ConvertFormatTest, ServerResultOfManyBlocksIsReceivedWhole) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 40000), stream = dir_.File("t.vox");
  ASSERT_EQ(convert_file_locally(source.c_str(), 13, stream.c_str(), 1, nullptr, nullptr), 0);
  const std::string target = dir_.File("t14.wav"), local = dir_.File("l14.wav");
  std::vector<Call> calls;
  ASSERT_EQ(Convert(1, stream, 1, target, 14, &calls), 0) << context_->last_error;
  ASSERT_EQ(convert_file_locally(stream.c_str(), 1, local.c_str(), 14, nullptr, nullptr), 0);
  const Bytes expected = Read(local);
  // With more than 24576 bytes the result takes at least four requests, enough to exercise the
  // block numbers below.
  ASSERT_GT(expected.size(), 3u * 8192);
  EXPECT_EQ(Read(target), expected);
  // Each full block asks for the block two 4096-byte units further.
  const auto asked = Requests(59);
  // The division drops the remainder and the 1 adds the closing request: 25000 bytes would take
  // three full blocks and a fourth of 424. An exact multiple also takes one request more than its
  // full blocks.
  ASSERT_EQ(asked.size(), expected.size() / 8192 + 1);
  // The units count from 1, so the requests ask for 1, 3, 5, 7 and so on.
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(Big32(asked[i].arguments, 4), 2 * i + 1);
  int previous = 0;
  for (const Call& c : calls) {
    if (c.phase != 4) continue;
    // The totals accumulate, so each must exceed the one before; starting from 0 also rules out a
    // first report without bytes.
    EXPECT_GT(c.total, previous);
    previous = c.total;
  }
}

TEST_F(ConvertFormatTest, FailedReceiveLeavesNoTarget) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 20000);
  {
    // 9000 is more than the 8192 bytes of a full block and -5 is below zero. Either count must end
    // the conversion without leaving a partial target.
    const std::string target = dir_.File("oversized.vox");
    (*vm_)->Command("recvbytes 9000");
    EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    EXPECT_FALSE(Exists(target));
    (*vm_)->Command("recvbytes -5");
    EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    EXPECT_FALSE(Exists(target));
    (*vm_)->Command("clear");
  }
  {
    const std::string target = dir_.File("dropped.vox");
    (*vm_)->Command("drop 59");
    EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    EXPECT_FALSE(Exists(target));
  }
}

TEST_F(ConvertFormatTest, ServerRefusalsEndTheOperation) {
  Open(Profile::kG44);
  const std::string source = ToneWave(dir_, "t.wav", 4000), target = dir_.File("t.vox");
  EXPECT_EQ(Convert(1, source, 1, target, 9), -1) << "the stand-in converts no fax";
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  (*vm_)->Command("answer 74 30 -1");
  EXPECT_EQ(Convert(1, source, 13, target, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  // This stays last because key_ cannot be used after it: the ERR_NO_LOGIN answer makes the client
  // drop the key.
  EXPECT_EQ(check_access_key(key_), 1) << "a lost login forgets the key";
}

}  // namespace
}  // namespace nim::fennor
