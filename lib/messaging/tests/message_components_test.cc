// Message components copied into files: block by block from the newest
// servers (with conversion here, on the server, or on the server with the
// fall-back here), written by a server on the same host, and from older
// servers with the conversion after the transfer.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/audio_files.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/message_components.h"
#include "net/ipv4_socket.h"
#include "session_fixture.h"
#include "support/file_creation_mask.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;
using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
  const std::string s = test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}
// Reads four bytes, lowest first: 00 20 00 00 gives 8192. Each byte is widened before the shift so
// that a high top byte cannot overflow a signed int. The caller must have checked that at + 4
// bytes are there.
uint32_t At32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
// The error_code form answers false where the other would throw, and an empty name simply does not
// exist.
bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}
// The first term alone repeats every 256 bytes, so blocks of 8192 would all look alike. The second
// term tells them apart: byte 0 is 0, byte 8192 is 0 + 8192 / 509 = 16. A block that is repeated,
// lost or out of order therefore shows in a comparison.
Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 509);
  return b;
}

struct Progress {
  int code, total, last, length;
};
struct Recorder {
  std::vector<Progress> calls;
  int stop_after = 0;  // answer 1 on this call (counting from 1), 0 never
};
// The callback is handed only an int from its caller, so the recorder has to reach it through this
// global. Get sets it before each call, to null when no callback is passed.
Recorder* g_recorder = nullptr;
// The call is stored before the count is compared, so stop_after = 1 stops on the first call, and
// 0 can never match.
int Record(int user_data, int code, int total, int last, const char*, int length) {
  Recorder* r = g_recorder;
  EXPECT_EQ(user_data, 4711);
  r->calls.push_back({code, total, last, length});
  return static_cast<int>(r->calls.size()) == r->stop_after ? 1 : 0;
}

// The umask as the kernel reports it, without changing it.
int CurrentMask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The value is octal and follows a tab, which stoi skips: "0022" gives 18, equal to the
    // literal 022. Without such a line the answer is -1, which no mask equals.
    if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
  }
  return -1;
}

class MessageComponentsTest : public SessionTest {
 protected:
  // A server on another host, as far as the library knows: the stand-in
  // runs on this one.
  void OpenRemote(Profile profile) {
    // Open comes first, so that the flag set here is the one in force. A test of the local path
    // sets it back to 1 afterwards.
    Open(profile);
    context_->server_local = 0;
  }
  void TearDown() override {
    // The recorder is a local variable of the test body and is gone by now, so the pointer must
    // not outlive it.
    g_recorder = nullptr;
    SessionTest::TearDown();
  }
  // A message 9 in mailbox type 3 with these components.
  void AddMessage(const Bytes& voice, const Bytes& text = {}, char text_type = 6) {
    // Voice goes in as component 1 and text as component 3. With no text, component 3 is left out
    // altogether rather than stored empty.
    vmsim::MailboxMessage m;
    m.header.msg_id = 9;
    m.header.text_type = text_type;
    m.components[1] = voice;
    if (!text.empty()) m.components[3] = text;
    server().AddMailboxMessage(3, m);
  }
  // Ten seconds of a tone as the native voice coding, cut to size bytes.
  Bytes NativeVoice(size_t size) {
    // Builds 96000 samples of a 440 Hz tone, 16 bits each with the low byte first, 192000 bytes in
    // all, then puts a wave header before them and has the library convert the file to format 1.
    // Both tone.wav and tone.vox stay in the test's folder: the folder listings below count them,
    // and the codec test reads tone.vox again.
    std::vector<uint8_t> pcm;
    for (int n = 0; n < 8000 * 12; ++n) {
      const int v = static_cast<int>(std::lround(12000 * std::sin(2 * 3.14159265358979 * 440 * n / 8000.0)));
      pcm.push_back(static_cast<uint8_t>(v & 0xFF));
      pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    Bytes wave(kWaveHeaderBytes);
    make_wave_header(14, static_cast<uint32_t>(pcm.size()), wave.data());
    wave.insert(wave.end(), pcm.begin(), pcm.end());
    const std::string source = dir_.Write("tone.wav", std::string(wave.begin(), wave.end()));
    const std::string stream = dir_.File("tone.vox");
    EXPECT_EQ(convert_file_locally(source.c_str(), 14, stream.c_str(), 1, nullptr, nullptr), 0);
    Bytes native = ReadBytes(stream);
    // A shorter stream would be filled up with zeros by resize, so the size is checked first.
    EXPECT_GE(native.size(), size);
    native.resize(size);
    return native;
  }
  int Get(int location, const std::string& name, int format, Recorder* recorder = nullptr, int component = 1) {
    // The call gets a writable copy because a local server may put the name it chose there; tests
    // read name_ afterwards. The buffer is larger than the longest name tried, 257 characters, so
    // the library sees that name whole and not one cut to a legal length.
    std::snprintf(name_, sizeof name_, "%s", name.c_str());
    g_recorder = recorder;
    return T_vomax_get_message_component_streamed(context_, key_, location, name_, 4711,
                                                  recorder != nullptr ? Record : nullptr, 9, component, format,
                                                  &properties_);
  }
  std::vector<int> BlocksAsked() {
    std::vector<int> blocks;
    for (const auto& r : Sent<get_message_component_4_RQST>(26)) blocks.push_back(r->blk_nbr);
    return blocks;
  }
  // What the test's folder holds: no temporary file may stay behind.
  std::vector<std::string> FilesInDir() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  char name_[300] = {};
  API_COMPONENT_PROPERTIES properties_{};
};

TEST_F(MessageComponentsTest, StoredFormatArrivesInBlocksOfFourKilobyteUnits) {
  OpenRemote(Profile::kG44);
  AddMessage(Pattern(16384));
  Recorder r;
  const std::string target = dir_.File("voice.vox");
  ASSERT_EQ(Get(0, target, 1, &r), 0) << context_->last_error;
  // Block numbers count units of 4096 bytes from 1 and an answer carries two of them, so the next
  // request is two higher: block 1 starts at byte 0, block 3 at 8192 and block 5 at 16384, the end
  // of the data. As the data ends on an answer's edge, the second answer is not yet the last, and
  // an empty third one closes the transfer.
  EXPECT_EQ(BlocksAsked(), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(ReadBytes(target), Pattern(16384));
  ASSERT_EQ(r.calls.size(), 3u);
  EXPECT_EQ(r.calls[0].code, 4);
  // The total is a running one, 8192 then 16384, and the empty answer leaves it as it was.
  EXPECT_EQ(r.calls[0].total, 8192);
  EXPECT_EQ(r.calls[0].length, 8192);
  EXPECT_EQ(r.calls[1].total, 16384);
  EXPECT_EQ(r.calls[1].last, 0);
  EXPECT_EQ(r.calls[2].code, 4);
  EXPECT_EQ(r.calls[2].total, 16384);
  EXPECT_EQ(r.calls[2].last, 1);
  EXPECT_EQ(r.calls[2].length, 0);
}

TEST_F(MessageComponentsTest, ClientConversionWritesAndCompletesHeaders) {
  OpenRemote(Profile::kG44);
  const Bytes native = NativeVoice(16384);
  AddMessage(native);

  const std::string au = dir_.File("voice.au");
  ASSERT_EQ(Get(2, au, 15), 0) << context_->last_error;
  const Bytes a = ReadBytes(au);
  ASSERT_GT(a.size(), 32u);
  // The bytes are ".snd" and then, highest byte first, 32, the offset at which the sound data
  // starts.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x2E, 0x73, 0x6E, 0x64, 0x00, 0x00, 0x00, 0x20}));

  Recorder r;
  const std::string wav = dir_.File("voice.wav");
  ASSERT_EQ(Get(2, wav, 2, &r), 0) << context_->last_error;
  const Bytes w = ReadBytes(wav);
  ASSERT_GT(w.size(), kWaveHeaderBytes);
  const uint32_t data = static_cast<uint32_t>(w.size() - kWaveHeaderBytes);
  // The RIFF size leaves out the first 8 bytes of the file; with a header of 56 bytes that makes
  // the data plus 48. The data size is not known until the last answer, so these fields are right
  // only if the header is written again at the end.
  EXPECT_EQ(At32(w, 4), data + 48);
  EXPECT_EQ(At32(w, 44), data);  // 8 bits a sample
  EXPECT_EQ(At32(w, 52), data);
  ASSERT_FALSE(r.calls.empty());
  // Code 0 comes with data converted here, where a plain transfer reports 4. The total then counts
  // converted bytes, not those received.
  for (const Progress& p : r.calls) EXPECT_EQ(p.code, 0);
  EXPECT_EQ(r.calls.back().last, 1);
  EXPECT_EQ(r.calls.back().total, static_cast<int>(data));
  // The empty last answer came for block 5 and completed the header.
  EXPECT_EQ(BlocksAsked().back(), 5);

  // Format 10 leaves the voice bytes as they are and only puts a longer header before them, with
  // the message number at 40 and the host name, ended by a zero, at 44.
  const std::string stream = dir_.File("voice.wv");
  ASSERT_EQ(Get(2, stream, 10), 0) << context_->last_error;
  const Bytes s = ReadBytes(stream);
  ASSERT_EQ(s.size(), kStreamWaveHeaderBytes + native.size());
  EXPECT_EQ(At32(s, 40), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 44), net::LocalHostName());
  EXPECT_EQ(At32(s, 4), native.size() + 184);
  // The division comes first and drops the rest: 16384 / 2042 is 8, times 42 gives 336.
  EXPECT_EQ(At32(s, 180), native.size() / 2042 * 42);
  EXPECT_EQ(At32(s, 188), native.size());
  EXPECT_EQ(Bytes(s.begin() + kStreamWaveHeaderBytes, s.end()), native);
}

TEST_F(MessageComponentsTest, AConversionOnAnotherThreadLeavesATransfersCodecAlone) {
  OpenRemote(Profile::kG44);
  AddMessage(NativeVoice(24000));
  const std::string alone = dir_.File("alone.au");
  // This transfer runs with no other conversion going on, and its file is the measure for the one
  // made beside the converter thread.
  ASSERT_EQ(Get(2, alone, 15), 0) << context_->last_error;

  // The codec keeps the transfer's state from one answer to the next: a
  // whole-file conversion elsewhere in the process must wait for its end.
  const std::string source = dir_.File("tone.vox");
  const std::string other = dir_.File("other.au");
  std::atomic<bool> done{false};
  std::atomic<int> conversions{0};
  std::thread converter([&] {
    while (!done) {
      EXPECT_EQ(convert_file_locally(source.c_str(), 1, other.c_str(), 15, nullptr, nullptr), 0);
      ++conversions;
    }
  });
  while (conversions == 0) std::this_thread::yield();
  // The wait above ends once a conversion has finished, so the converter is known to be running in
  // its loop when the transfer starts.
  const std::string beside = dir_.File("beside.au");
  const int rc = Get(2, beside, 15);
  // The thread is stopped and joined before the first ASSERT: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole process.
  done = true;
  converter.join();
  ASSERT_EQ(rc, 0) << context_->last_error;
  EXPECT_EQ(ReadBytes(beside), ReadBytes(alone));
}

TEST_F(MessageComponentsTest, ServerWithoutConversionHandsItToTheClient) {
  OpenRemote(Profile::kG44);
  AddMessage(NativeVoice(10000));
  const std::string target = dir_.File("voice.wav");
  ASSERT_EQ(Get(3, target, 3), 0) << context_->last_error;
  // The server's refusal of the first request is dealt with inside the call and must not be left
  // behind as its error.
  EXPECT_EQ(context_->last_error, 0);
  const auto sent = Sent<get_message_component_4_RQST>(26);
  // One request is refused, and 10000 bytes need at least two answers of 8192, hence three or
  // more. The first asks for location 3; after the refusal all the others ask for 0, the stored
  // format, and the conversion is done here.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0]->convert_location, 3);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]->convert_location, 0) << i;
  const Bytes w = ReadBytes(target);
  ASSERT_GT(w.size(), kWaveHeaderBytes);
  EXPECT_EQ(At32(w, 52), w.size() - kWaveHeaderBytes);
}

TEST_F(MessageComponentsTest, LocalServerWritesTheFileItself) {
  OpenRemote(Profile::kG44);
  // With the flag set the library sends request 81, one for the whole file, in place of the block
  // requests 26; the journal counts below tell the two paths apart.
  context_->server_local = 1;
  const Bytes native = NativeVoice(9000);
  AddMessage(native);
  // An empty name: the server chooses, and the caller learns it.
  ASSERT_EQ(Get(0, "", 1), 0) << context_->last_error;
  const std::string chosen = name_;
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(ReadBytes(chosen), native);
  // The server chose where this file lies, so the test removes it by name.
  std::remove(chosen.c_str());
  EXPECT_EQ(JournalOf(81).size(), 1u);
  EXPECT_TRUE(JournalOf(26).empty());

  // One request for the whole file has no blocks to report on, so a callback is refused as a bad
  // argument, and the journal still holds a single request 81.
  Recorder r;
  EXPECT_EQ(Get(0, dir_.File("x.vox"), 1, &r), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(JournalOf(81).size(), 1u);

  // Converted here from the stored file, moved aside meanwhile.
  const std::string target = dir_.File("local.wav");
  ASSERT_EQ(Get(2, target, 2), 0) << context_->last_error;
  const Bytes w = ReadBytes(target);
  ASSERT_GT(w.size(), kWaveHeaderBytes);
  EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
  // The stored file that was moved aside for the conversion must be gone again: beside the result
  // only the fixture's own files are left.
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"api1.txt", "local.wav", "tone.vox", "tone.wav"}));

  // The local request holds 255 characters and a terminator: a longer name
  // is refused before the server sees it; one of 255 goes whole.
  const std::string folder = dir_.path() + "/";
  const std::string name255 = folder + std::string(255 - folder.size(), 'n');
  const std::string name256 = name255 + "n";
  // Counted afresh here, since the conversion just before has sent requests of its own.
  const size_t asked = JournalOf(81).size();
  EXPECT_EQ(Get(0, name256, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_EQ(JournalOf(81).size(), asked);
  ASSERT_EQ(Get(0, name255, 1), 0) << context_->last_error;
  EXPECT_EQ(ReadBytes(name255), native);
  ASSERT_EQ(JournalOf(81).size(), asked + 1);
  EXPECT_NE(JournalOf(81).back().find(name255), std::string::npos) << JournalOf(81).back();
}

TEST_F(MessageComponentsTest, OlderServerConvertsAfterTheTransfer) {
  OpenRemote(Profile::kG2);
  const Bytes native = NativeVoice(12000);
  AddMessage(native);
  Recorder r;
  const std::string wav = dir_.File("old.wav");
  ASSERT_EQ(Get(2, wav, 2, &r), 0) << context_->last_error;
  const Bytes w = ReadBytes(wav);
  ASSERT_GT(w.size(), kWaveHeaderBytes);
  EXPECT_EQ(At32(w, 52), w.size() - kWaveHeaderBytes);
  // The 12000 bytes arrive unconverted first, so the callback sees code 4 and a total in stored
  // bytes even though a wave file was asked for. The conversion afterwards is not reported to it.
  ASSERT_EQ(r.calls.size(), 3u);
  for (const Progress& p : r.calls) EXPECT_EQ(p.code, 4);
  EXPECT_EQ(r.calls.back().total, 12000);
  EXPECT_EQ(r.calls.back().last, 1);
  // The message was stored with text type 6; the caller's properties must show 8.
  EXPECT_EQ(properties_.text_type, 8);

  const std::string stream = dir_.File("old.wv");
  ASSERT_EQ(Get(2, stream, 10), 0) << context_->last_error;
  const Bytes s = ReadBytes(stream);
  ASSERT_EQ(s.size(), kStreamWaveHeaderBytes + native.size());
  EXPECT_EQ(At32(s, 188), native.size());
  EXPECT_EQ(Bytes(s.begin() + kStreamWaveHeaderBytes, s.end()), native);
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"api1.txt", "old.wav", "old.wv", "tone.vox", "tone.wav"}));
}

TEST_F(MessageComponentsTest, BadArgumentsAreRefusedWithoutARequestOrAFile) {
  OpenRemote(Profile::kG44);
  AddMessage(Pattern(100), Pattern(10));
  const std::string target = dir_.File("never");
  // The folder, a slash and the filling come to 257 characters, whatever the length of the
  // folder's name.
  const std::string long_name = dir_.path() + "/" + std::string(257 - dir_.path().size() - 1, 'n');
  struct Case {
    const char* what;
    int location;
    std::string name;
    int component, format, error;
  } cases[] = {
      {"voice, no conversion, format 2", 0, target, 1, 2, ERR_INV_ARG},
      {"fax converted here", 2, target, 2, 9, ERR_NO_SUPPORT},
      {"text as format 2", 0, target, 3, 2, ERR_NO_SUPPORT},
      {"voice as format 13", 2, target, 1, 13, ERR_NO_SUPPORT},
      {"component 5", 0, target, 5, 1, ERR_INV_ARG},
      {"location 4", 4, target, 1, 1, ERR_INV_ARG},
      {"257 characters", 0, long_name, 1, 1, ERR_INV_FILE},
      {"empty name, server converts", 1, "", 1, 2, ERR_INV_ARG},
  };
  // Taken after the session is open and the message is stored, so any difference later comes from
  // the refused calls. The order matters: the library has to check its arguments before it sends a
  // request or creates the file.
  const size_t before = RequestCount();
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.location, c.name, c.format, nullptr, c.component), -1) << c.what;
    EXPECT_EQ(context_->last_error, c.error) << c.what;
    EXPECT_FALSE(Exists(c.name)) << c.what;
  }
  EXPECT_EQ(T_vomax_get_message_component(context_, key_, 0, nullptr, 9, 1, 1, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(RequestCount(), before);
  // On the block transfer an empty name cannot be opened.
  EXPECT_EQ(Get(0, "", 1), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
}

TEST_F(MessageComponentsTest, OlderServerRefusesServerConversion) {
  OpenRemote(Profile::kG2);
  AddMessage(Pattern(100));
  // The library itself turns this down: the count stays the same, so the older server is never
  // asked.
  const size_t before = RequestCount();
  EXPECT_EQ(Get(1, dir_.File("never"), 2), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  EXPECT_EQ(RequestCount(), before);
  EXPECT_FALSE(Exists(dir_.File("never")));
}

TEST_F(MessageComponentsTest, FilesFollowTheMaskWhichIsNeverChanged) {
  OpenRemote(Profile::kG44);
  // At 8192 bytes an answer this takes some 25 answers, which gives the watcher time to read the
  // mask again and again during the transfer.
  AddMessage(Pattern(200000));
  test::ScopedFileCreationMask mask(022);
  std::atomic<bool> done{false};
  std::atomic<bool> changed{false};
  // The mask belongs to the whole process, so a change made on the transferring thread, even one
  // undone later, can be seen from this one.
  std::thread watcher([&] {
    while (!done) {
      if (CurrentMask() != 022) changed = true;
    }
  });
  const std::string target = dir_.File("masked.vox");
  const int rc = Get(0, target, 1);
  done = true;
  // Joined before the ASSERT below, which may return from the test while the thread would still be
  // using these locals.
  watcher.join();
  ASSERT_EQ(rc, 0) << context_->last_error;
  EXPECT_FALSE(changed);
  namespace fs = std::filesystem;
  // Files are created with 0666, and the mask 022 takes away writing for group and others: 0644.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(MessageComponentsTest, StoppingEarlyKeepsTheFirstAnswerUnderACompletedHeader) {
  OpenRemote(Profile::kG44);
  const Bytes native = Pattern(20000);
  AddMessage(native);
  Recorder r;
  r.stop_after = 1;
  const std::string target = dir_.File("stopped.wv");
  // Stopping from the callback is no error: the call returns 0, and the block just reported stays
  // in the file. The header must then describe those 8192 bytes and not the 20000 of the whole
  // message.
  ASSERT_EQ(Get(2, target, 10, &r), 0) << context_->last_error;
  EXPECT_EQ(r.calls.size(), 1u);
  const Bytes s = ReadBytes(target);
  ASSERT_EQ(s.size(), kStreamWaveHeaderBytes + 8192);
  EXPECT_EQ(At32(s, 188), 8192u);
  EXPECT_EQ(At32(s, 4), 8192u + 184);
  // Checked before the second transfer, which asks for block 1 again.
  EXPECT_EQ(BlocksAsked(), (std::vector<int>{1}));

  Recorder plain;
  plain.stop_after = 1;
  ASSERT_EQ(Get(0, dir_.File("stopped.vox"), 1, &plain), 0) << context_->last_error;
  EXPECT_EQ(ReadBytes(dir_.File("stopped.vox")), Bytes(native.begin(), native.begin() + 8192));
}

TEST_F(MessageComponentsTest, AnswerCountOutsideItsDataFailsAndLeavesNoFile) {
  OpenRemote(Profile::kG44);
  AddMessage(Pattern(20000));
  // The first count is more than the 8192 bytes an answer carries, the second is negative. Either
  // must be caught before it is used as a length for writing, and is treated as a failure of the
  // connection.
  for (int count : {9000, -1}) {
    server().OverrideNextAnswer(26, "nbr_bytes", count);
    const std::string target = dir_.File("bad.vox");
    EXPECT_EQ(Get(0, target, 1), -1) << count;
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL) << count;
    EXPECT_FALSE(Exists(target)) << count;
  }
}

TEST_F(MessageComponentsTest, ServerErrorsAndLostConnectionsLeaveNoFile) {
  OpenRemote(Profile::kG44);
  AddMessage(Pattern(20000));
  // The server's own error code must reach the caller unchanged, unlike the lost connection below,
  // which becomes ERR_COMM_FAIL.
  server().Command("answer 26 " + std::to_string(ERR_NO_MSG) + " -1");
  const std::string target = dir_.File("missing.vox");
  EXPECT_EQ(Get(0, target, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MSG);
  EXPECT_FALSE(Exists(target));
  // A connection lost in the middle leaves nothing either.
  server().Command("drop 26");
  // This one converts here, so the clean-up is also checked on the path that writes a header and
  // uses the codec.
  EXPECT_EQ(Get(2, target, 2), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
  EXPECT_FALSE(Exists(target));
}

}  // namespace
}  // namespace nim::fennor
