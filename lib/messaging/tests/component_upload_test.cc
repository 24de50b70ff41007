// Components and prompts uploaded from local files: blocks and their
// marks, the progress callback, the argument rules, who converts (the
// server after asking, this library while sending or into a temporary
// file first), the local server named the file, the size estimates, the
// longer wait for the last block the server converts, and the prompt
// limits.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "messaging/component_upload.h"
#include "messaging/connect.h"
#include "messaging/error_table.h"
#include "upload_fixture.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// Points the temporary files at a folder while it lives.
class ScopedTemporaryFolder {
 public:
  explicit ScopedTemporaryFolder(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  // A variable that was unset is removed again and not set to an empty string, which is why had_
  // is kept apart from old_.
  ~ScopedTemporaryFolder() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

class ComponentUploadTest : public UploadTest {
 protected:
  // The locations as the tests use them: 0 sends the file as it is, 1 leaves converting to the
  // server, 2 converts here, and 3 asks the server first and converts here if it cannot.
  // g_progress is replaced on each call, with null too, so it does not keep pointing at the log of
  // an earlier upload.
  int Put(int location, const std::string& path, int format, ProgressLog* log = nullptr, int component = 1,
          int pages = 0, const char* binary_name = nullptr, int text_type = 0) {
    g_progress = log;
    return T_vomax_put_message_component_streamed(context_, key_, location, path.c_str(), 4711,
                                                  log != nullptr ? RecordProgress : nullptr, component, format, pages,
                                                  binary_name, text_type);
  }
  // Gives the function 44 requests sent so far, not those of the last upload alone, so later
  // checks in a test count on from earlier ones.
  std::vector<std::unique_ptr<put_message_component_4_RQST>> Blocks() {
    return Sent<put_message_component_4_RQST>(44);
  }
  Bytes Composed(int component) {
    const vmsim::DeliveryState d = server().Delivery();
    const auto m = d.composing.find(key_);
    if (m == d.composing.end()) return {};
    const auto c = m->second.components.find(component);
    return c == m->second.components.end() ? Bytes{} : c->second;
  }
};

TEST_F(ComponentUploadTest, NewestServerGetsBlocksWithTheLastMarkedAndTheCallbackSeesTotals) {
  OpenRemote(Profile::kG44);
  const Bytes voice = Pattern(20000);
  ProgressLog log;
  ASSERT_EQ(Put(0, Write("v.vox", voice), 1, &log), 0) << context_->last_error;
  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  // 20000 bytes are two full blocks of 8192 and a rest of 3616, which is short and can carry the
  // last mark itself.
  const int counts[] = {8192, 8192, 3616};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i]->nbr_bytes, counts[i]);
    EXPECT_EQ(blocks[i]->first_block, i == 0 ? 1 : 0);
    EXPECT_EQ(blocks[i]->last_block, i == 2 ? 1 : 0);
    EXPECT_EQ(blocks[i]->file_size, 20000);
    EXPECT_EQ(blocks[i]->comp_format, 1);
    // Put passes text type 0 for this voice component, yet the blocks carry 8.
    EXPECT_EQ(blocks[i]->text_type, 8);
  }
  ASSERT_EQ(log.calls.size(), 4u);
  const int totals[] = {8192, 16384, 20000, 20000};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log.calls[i].code, API_STRMPRG_TO_SERVER);
    EXPECT_EQ(log.calls[i].total, totals[i]);
    EXPECT_EQ(log.calls[i].last, i == 3 ? 1 : 0);
    EXPECT_EQ(log.calls[i].length, i == 3 ? 0 : counts[i]);
  }
  EXPECT_EQ(Composed(1), voice);

  // A callback that answers nonzero ends the upload after its block.
  ProgressLog stopper;
  // The upload still returns 0, but sends one block beyond the earlier three and makes no closing
  // call.
  stopper.stop_after = 1;
  ASSERT_EQ(Put(0, dir_.File("v.vox"), 1, &stopper), 0);
  EXPECT_EQ(Blocks().size(), 4u);
  EXPECT_EQ(stopper.calls.size(), 1u);
}

TEST_F(ComponentUploadTest, FullBlocksEndWithAnEmptyLastBlockOrAtTheEmptyRead) {
  struct Case {
    Profile profile;
    size_t blocks;
  };
  for (const Case& c : {Case{Profile::kG44, 3}, Case{Profile::kG2, 2}}) {
    SCOPED_TRACE(vmsim::ProfileName(c.profile));
    OpenRemote(c.profile);
    // Exactly 2 * 8192 bytes, so no short block shows where the file ends. The newest server gets
    // a third block of 0 bytes with the last mark; the older one gets two blocks, and for both the
    // callback's closing call reports 16384.
    const Bytes voice = Pattern(16384);
    ProgressLog log;
    ASSERT_EQ(Put(0, Write("full.vox", voice), 1, &log), 0) << context_->last_error;
    const auto requests = server().Requests();
    std::vector<int32_t> counts;
    if (c.profile == Profile::kG44) {
      for (const auto& b : Blocks()) counts.push_back(b->nbr_bytes);
      EXPECT_EQ(Blocks().back()->last_block, 1);
    } else {
      for (const auto& b : Sent<put_message_component_RQST>(44)) counts.push_back(b->nbr_bytes);
    }
    std::vector<int32_t> expected(c.blocks, 8192);
    if (c.blocks == 3) expected.back() = 0;
    EXPECT_EQ(counts, expected);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().last, 1);
    EXPECT_EQ(log.calls.back().total, 16384);
    EXPECT_EQ(Composed(1), voice);
    Close();
  }
}

TEST_F(ComponentUploadTest, RulesRefuseBeforeAnythingIsSent) {
  OpenRemote(Profile::kG44);
  const std::string voice = Write("v.vox", Pattern(100));
  const std::string long_name(257, 'n');
  struct Case {
    const char* what;
    int location;
    std::string path;
    int component, format, pages;
    const char* binary_name;
    int error;
  };
  // Voice format 2 is refused here because location 0 would send it unconverted; with location 2
  // the size estimate test below uploads the same format. A name that is too long, a missing file
  // and an empty one share ERR_INV_FILE.
  const Case cases[] = {
      {"voice format 2 unconverted", 0, voice, 1, 2, 0, nullptr, ERR_INV_ARG},
      {"voice format 6", 2, voice, 1, 6, 0, nullptr, ERR_NO_SUPPORT},
      {"binary converted", 2, voice, 4, 0, 0, nullptr, ERR_NO_SUPPORT},
      {"binary name of 33", 0, voice, 4, 0, 0, "123456789012345678901234567890123", ERR_INV_ARG},
      {"fax pages below 0", 0, voice, 2, 9, -1, nullptr, ERR_INV_ARG},
      {"fax format 8", 0, voice, 2, 8, 0, nullptr, ERR_NO_SUPPORT},
      {"text format 5", 0, voice, 3, 5, 0, nullptr, ERR_NO_SUPPORT},
      {"component 5", 0, voice, 5, 1, 0, nullptr, ERR_INV_ARG},
      {"location 4", 4, voice, 1, 1, 0, nullptr, ERR_INV_ARG},
      {"name of 257", 0, long_name, 1, 1, 0, nullptr, ERR_INV_FILE},
      {"missing file", 0, dir_.File("none.vox"), 1, 1, 0, nullptr, ERR_INV_FILE},
      {"empty file", 0, Write("empty.vox", {}), 1, 1, 0, nullptr, ERR_INV_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Put(c.location, c.path, c.format, nullptr, c.component, c.pages, c.binary_name, 6), -1);
    EXPECT_EQ(context_->last_error, c.error);
  }
  EXPECT_TRUE(JournalOf(44).empty());
  EXPECT_TRUE(JournalOf(74).empty());

  // A text of format 7 must begin as one; a stream WAVE file must be one.
  EXPECT_EQ(Put(0, Write("t.txt", Bytes{'h', 'i'}), 7, nullptr, 3, 0, nullptr, 7), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_EQ(Put(0, Write("w.wav", Wave11025(4000)), 10), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_TRUE(JournalOf(44).empty());
}

TEST_F(ComponentUploadTest, TheServerConvertsAfterAskingElseThisLibraryConvertsWhileSending) {
  OpenRemote(Profile::kG44);
  const std::string mulaw = Write("m.ul", Tone(40000, 8000));
  // One reference serves both halves of the test: whether the server converts or this library
  // does, the composed component must equal it.
  const Bytes expected = Converted(mulaw, 4);
  ASSERT_FALSE(expected.empty());

  // The server says it converts: the file goes as it is.
  ASSERT_EQ(Put(3, mulaw, 4), 0) << context_->last_error;
  ASSERT_EQ(JournalOf(74).size(), 1u);
  auto blocks = Blocks();
  // 40000 bytes are four full blocks and one of 7232. They keep format 4 and location 3, which
  // leaves the work to the server.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0]->convert_location, 3);
  EXPECT_EQ(blocks[0]->comp_format, 4);
  EXPECT_EQ(blocks[0]->file_size, 40000);
  EXPECT_EQ(Composed(1), expected);

  // It cannot: this library converts while sending and says so.
  server().Command("answer 74 62 -1 1");
  ASSERT_EQ(Put(3, mulaw, 4), 0) << context_->last_error;
  EXPECT_EQ(context_->last_error, 0);
  EXPECT_EQ(JournalOf(74).size(), 2u);
  blocks = Blocks();
  ASSERT_GT(blocks.size(), 6u);
  // The first five blocks belong to the upload before. The converted length is not known when the
  // first new block goes out, so the blocks announce an estimate: 40000 / 8000 * 2048 = 10240.
  for (size_t i = 5; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i]->convert_location, 0);
    EXPECT_EQ(blocks[i]->comp_format, 1);
    EXPECT_EQ(blocks[i]->file_size, 40000 / 8000 * 2048);
    EXPECT_EQ(blocks[i]->last_block, i + 1 == blocks.size() ? 1 : 0);
  }
  EXPECT_EQ(Composed(1), expected);

  // Any other answer of the test ends the upload with it.
  server().Command("answer 74 46 -1 1");
  const size_t before = Blocks().size();
  EXPECT_EQ(Put(3, mulaw, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_SYSTEM);
  EXPECT_EQ(Blocks().size(), before);
}

TEST_F(ComponentUploadTest, EstimatedSizeOfALargeFileIsComputedInSixtyFourBits) {
  OpenRemote(Profile::kG44);
  const std::string wave = Write("big.wav", Wave11025(2000000));
  ProgressLog stop_at_once;
  stop_at_once.stop_after = 1;
  ASSERT_EQ(Put(2, wave, 2, &stop_at_once), 0) << context_->last_error;
  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // 2000000 * 2048 is 4096000000, beyond a signed 32-bit integer, so the product needs 64 bits
  // before it is divided by 11000. The result is 52 + 372363 = 372415.
  EXPECT_EQ(blocks[0]->file_size, 52 + 2000000LL * 2048 / 11000);
  EXPECT_EQ(blocks[0]->comp_format, 1);
  long long estimate = 0;
  ASSERT_TRUE(EstimatedStreamSize(2, 3000000000LL, &estimate));
  EXPECT_EQ(estimate, 52 + 3000000000LL * 2048 / 11000);
  EXPECT_FALSE(EstimatedStreamSize(14, 1000, &estimate));
}

TEST_F(ComponentUploadTest, OlderServerGetsAFileConvertedFirstAndNoTemporaryFileStays) {
  OpenRemote(Profile::kG2);
  const std::string mulaw = Write("m.ul", Tone(24000, 8000));
  const Bytes expected = Converted(mulaw, 4);
  // The temporary files go into this test's own folder.
  const std::string folder = dir_.File("tmp");
  std::filesystem::create_directory(folder);
  ScopedTemporaryFolder scoped(folder);
  ASSERT_EQ(Put(2, mulaw, 4), 0) << context_->last_error;
  EXPECT_EQ(Composed(1), expected);
  // The server cannot convert on this generation.
  EXPECT_EQ(Put(1, mulaw, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  // A file the converter refuses fails with its error.
  EXPECT_EQ(Put(2, mulaw, 12), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  // The server goes away after the conversion: the upload fails.
  server().Command("drop 44");
  EXPECT_EQ(Put(2, mulaw, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
  // One check covers all four uploads: the one that worked, the refused location, the refused
  // format and the lost connection.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(ComponentUploadTest, LocalServerIsNamedTheFileInOneBlock) {
  OpenRemote(Profile::kG44);
  // The connection is opened as a remote one; setting this flag by hand makes the library treat
  // the server as local and use function 82 in place of 44.
  context_->server_local = 1;
  const Bytes voice = Pattern(30000);
  const std::string path = Write("local.vox", voice);
  ASSERT_EQ(Put(0, path, 1), 0) << context_->last_error;
  const auto named = Sent<put_message_component_4_RQST>(82);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(std::string(named[0]->file_data), path);
  EXPECT_EQ(named[0]->nbr_bytes, 30000);
  EXPECT_EQ(named[0]->first_block, 1);
  EXPECT_EQ(named[0]->last_block, 1);
  EXPECT_TRUE(JournalOf(44).empty());
  EXPECT_EQ(Composed(1), voice);

  ProgressLog log;
  // A progress callback is refused for a local server, where one request names the whole file;
  // nothing more is sent.
  EXPECT_EQ(Put(0, path, 1, &log), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(Sent<put_message_component_4_RQST>(82).size(), 1u);

  // Converted here into a temporary file, which the server reads and
  // which is gone afterwards.
  const std::string mulaw = Write("m.ul", Tone(16000, 8000));
  ASSERT_EQ(Put(2, mulaw, 4), 0) << context_->last_error;
  const auto converted = Sent<put_message_component_4_RQST>(82);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[1]->comp_format, 1);
  EXPECT_NE(std::string(converted[1]->file_data), mulaw);
  EXPECT_FALSE(std::filesystem::exists(converted[1]->file_data));
  EXPECT_EQ(Composed(1), Converted(mulaw, 4));

  // The server cannot read a relative name: the caller's file is at fault.
  server().Command("answer 82 46 -1 1");
  EXPECT_EQ(Put(0, "local.vox", 1), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
}

TEST_F(ComponentUploadTest, TheLastBlockTheServerConvertsMayTakeLonger) {
  // Puts both timing settings back from a destructor, so that they are restored even when a fatal
  // assertion leaves the test early.
  struct Restore {
    ~Restore() {
      SetConnectTimings(ConnectTimings{});
      SetUploadTimings(UploadTimings{});
    }
  } restore;
  SetConnectTimings(ConnectTimings{700, 1});
  SetUploadTimings(UploadTimings{30000});
  OpenRemote(Profile::kG44);
  const std::string mulaw = Write("m.ul", Tone(4000, 8000));
  // The delay of 2000 lies between the connection's 700 and the 30000 allowed for the last block.
  // The file has 4000 bytes, so its one block is also the last.
  server().Command("delay 44 2000 1");
  EXPECT_EQ(Put(1, mulaw, 4), 0) << context_->last_error;
  // Without the server's conversion the connection's own time-out holds.
  server().Command("delay 44 2000 1");
  EXPECT_EQ(Put(0, Write("v.vox", Pattern(100)), 1), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
}

TEST_F(ComponentUploadTest, NoFileSendsOneEmptyBlock) {
  for (Profile profile : {Profile::kG44, Profile::kG2}) {
    OpenRemote(profile);
    // An empty path is not an error like a missing file: one block goes out, with a byte count of
    // -1 on the newest server and 0 on the older one.
    EXPECT_EQ(Put(0, "", 1), 0) << context_->last_error;
    if (profile == Profile::kG44) {
      const auto blocks = Blocks();
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0]->nbr_bytes, -1);
    } else {
      const auto blocks = Sent<put_message_component_RQST>(44);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0]->nbr_bytes, 0);
    }
    Close();
  }
}

class PromptUploadTest : public UploadTest {};

TEST_F(PromptUploadTest, SizeLimitsByFormat) {
  OpenRemote(Profile::kG44);
  struct Case {
    int format;
    size_t size;
    int error;
  };
  // For format 14 the pair 480000 and 480001 fixes the limit exactly; the other rows test one side
  // or values further apart. The files hold pattern bytes and not real audio, so size and format
  // number decide.
  const Case cases[] = {
      {3, 700000, ERR_TOO_BIG}, {3, 660000, 0},           {14, 480000, 0}, {14, 480001, ERR_TOO_BIG},
      {1, 61441, ERR_TOO_BIG},  {4, 240000, 0},           {17, 10, ERR_NO_SUPPORT}, {6, 10, ERR_NO_SUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.size));
    const std::string path = Write("p.bin", Pattern(c.size));
    // Requests pile up over the rows on one connection, so a refusal is shown by an unchanged
    // count and not by an empty journal.
    const size_t before = JournalOf(47).size();
    const int rc = T_vomax_put_prompt(context_, key_, 0, path.c_str(), c.format);
    if (c.error == 0) {
      ASSERT_EQ(rc, 0) << context_->last_error;
      const auto blocks = Sent<put_prompt_4_RQST>(47);
      EXPECT_EQ(blocks.back()->last_block, 1);
      EXPECT_EQ(blocks.back()->prompt_format, c.format);
      EXPECT_EQ(server().Messaging().prompts[key_].size(), c.size);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(context_->last_error, c.error);
      EXPECT_EQ(JournalOf(47).size(), before);
    }
  }
}

TEST_F(PromptUploadTest, StreamWaveGoesAsItsVoiceStreamAndMustBeOne) {
  OpenRemote(Profile::kG44);
  EXPECT_EQ(T_vomax_put_prompt(context_, key_, 0, Write("pcm.wav", Wave11025(3000)).c_str(), 10), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_TRUE(JournalOf(47).empty());

  Bytes wrapped(kStreamWaveHeaderBytes);
  make_stream_wave_header(CelpSettings{}, nullptr, wrapped.data());
  const Bytes stream = Pattern(5000);
  wrapped.insert(wrapped.end(), stream.begin(), stream.end());
  // Location 3 would allow a question to the server, but taking off the header is no conversion:
  // the stream goes as format 1 with location 0 and function 74 is not called. Its 5000 bytes fit
  // in one block.
  ASSERT_EQ(T_vomax_put_prompt(context_, key_, 3, Write("s.wav", wrapped).c_str(), 10), 0) << context_->last_error;
  const auto blocks = Sent<put_prompt_4_RQST>(47);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->prompt_format, 1);
  EXPECT_EQ(blocks[0]->convert_location, 0);
  EXPECT_EQ(server().Messaging().prompts[key_], stream);
  EXPECT_TRUE(JournalOf(74).empty());
}

TEST_F(PromptUploadTest, ConvertedWhileSendingOrFirstOnOlderServers) {
  // The newest server gets the prompt converted while it is sent, the older one a file converted
  // first; the stored bytes must agree either way.
  for (Profile profile : {Profile::kG44, Profile::kG2}) {
    SCOPED_TRACE(vmsim::ProfileName(profile));
    OpenRemote(profile);
    const std::string mulaw = Write("m.ul", Tone(48000, 8000));
    ASSERT_EQ(T_vomax_put_prompt(context_, key_, 2, mulaw.c_str(), 4), 0) << context_->last_error;
    EXPECT_EQ(server().Messaging().prompts[key_], Converted(mulaw, 4));
    Close();
  }
}

}  // namespace
}  // namespace nim::fennor
