/*
 * Tests an INI store whose mode is chosen in the constructor: 0 works on the file directly, 1
 * holds writes back until Save, and 2 also caches what was read. A store with a null path lives in
 * memory. What reached the disk is checked through ReadFile or FileValue, apart from the store
 * under test. Keys starting with '@' are stored scrambled and %name% references are stored
 * unresolved, so many cases compare the stored form of a value with the one a reader gets.
 */
#include "protocol/win_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "support/hung_ini_writer.h"
#include "support/temp_dir.h"

using nim::protocol::CWinConfigEx;

namespace {

using nim::test::ReadFile;
using nim::test::TempDir;

// Also true for an empty string, so a caller has to check the length as well.
bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The value of a key as the file holds it.
std::string FileValue(const std::string& path, const char* section, const char* key) {
  // A new store in mode 0 has no cached values of its own, and with decoding off an '@' key comes
  // back as its hex digits. "<missing>" tells an absent key from an empty one.
  CWinConfigEx raw(path.c_str(), 0);
  raw.AutoEncryption(0);
  return raw.GetString(section, key, "<missing>");
}

TEST(WinConfigCacheTest, DirectModeWritesReachTheFileAtOnce) {
  TempDir dir;
  const std::string path = dir.File("c.ini");
  CWinConfigEx writer(path.c_str(), 0);
  // Opening a store creates no file; the first write does.
  EXPECT_FALSE(writer.Exists());
  ASSERT_EQ(writer.PutString("Home", "host", "server01"), 1);
  EXPECT_TRUE(writer.Exists());
  CWinConfigEx reader(path.c_str(), 0);
  EXPECT_EQ(reader.GetString("HOME", "Host", ""), "server01");
  // Nothing is pending in this mode, and Save still reports success.
  EXPECT_EQ(writer.Save(nullptr, 0), 1);
}

TEST(WinConfigCacheTest, WriteBackModeSavesInFirstWriteOrder) {
  TempDir dir;
  const std::string path = dir.File("c.ini");
  CWinConfigEx store(path.c_str(), 1);
  ASSERT_EQ(store.PutString("s", "b", "1"), 1);
  ASSERT_EQ(store.PutString("s", "a", "2"), 1);
  ASSERT_EQ(store.PutString("t", "c", "3"), 1);
  // Names match without regard to case, so this replaces the pending value of b. The entry keeps
  // its first place and spelling, and the file later reads b=11 before a=2.
  ASSERT_EQ(store.PutString("S", "B", "11"), 1);
  EXPECT_EQ(store.GetString("s", "b", ""), "11");
  EXPECT_FALSE(store.Exists());
  EXPECT_TRUE(store.IsDirty("s", "b"));
  EXPECT_TRUE(store.IsDirty("T", nullptr));
  EXPECT_FALSE(store.IsDirty("u", nullptr));

  // Saves one section and leaves the other pending. This is why [t] stands first in the file
  // although [s] was written first.
  ASSERT_EQ(store.Save("t", 0), 1);
  EXPECT_FALSE(store.IsDirty("t", nullptr));
  EXPECT_TRUE(store.IsDirty(nullptr, nullptr));
  ASSERT_EQ(store.Save(nullptr, 0), 1);
  EXPECT_FALSE(store.IsDirty(nullptr, nullptr));
  EXPECT_EQ(ReadFile(path), "[t]\nc=3\n\n[s]\nb=11\na=2\n");

  // Saved entries left the cache: reads see the file again.
  CWinConfigEx(path.c_str(), 0).PutString("s", "a", "changed");
  EXPECT_EQ(store.GetString("s", "a", ""), "changed");
}

TEST(WinConfigCacheTest, ReadCacheModeIgnoresRewritingTheValueJustRead) {
  TempDir dir;
  const std::string path = dir.Write("c.ini", "[s]\nk=v\n");
  CWinConfigEx store(path.c_str(), 2);
  EXPECT_EQ(store.GetString("s", "k", ""), "v");
  // The read above cached "v", so writing the same text changes nothing and must not mark the key
  // dirty. The different value "w" below does.
  ASSERT_EQ(store.PutString("s", "k", "v"), 1);
  EXPECT_FALSE(store.IsDirty("s", "k"));
  EXPECT_FALSE(store.IsDirty(nullptr, nullptr));
  ASSERT_EQ(store.PutString("s", "k", "w"), 1);
  EXPECT_TRUE(store.IsDirty("s", "k"));
  ASSERT_EQ(store.Save(nullptr, 0), 1);
  EXPECT_FALSE(store.IsDirty("s", "k"));
  EXPECT_EQ(store.GetString("s", "k", ""), "w");
  EXPECT_EQ(FileValue(path, "s", "k"), "w");
}

// A default is returned but not remembered. If it were cached, the second read would still give
// "first", and the export would find an entry.
TEST(WinConfigCacheTest, MissingKeyDoesNotKeepTheFirstDefault) {
  CWinConfigEx memory(nullptr, 2);
  EXPECT_EQ(memory.GetString("s", "missing", "first"), "first");
  EXPECT_EQ(memory.GetString("s", "missing", "second"), "second");
  EXPECT_EQ(memory.GetInt("s", "n", 5), 5);
  EXPECT_EQ(memory.GetInt("s", "n", 7), 7);
  std::string text;
  EXPECT_EQ(memory.ExportData(text, nullptr, nullptr), 0);
  // An in-memory store keeps what is written.
  ASSERT_EQ(memory.PutString("s", "missing", "set"), 1);
  EXPECT_EQ(memory.GetString("s", "missing", "x"), "set");
}

TEST(WinConfigCacheTest, DeletedKeysStayDeletedAfterSave) {
  TempDir dir;
  for (int mode : {1, 2}) {
    const std::string path = dir.Write("d.ini", "[s]\nk=old\nkeep=1\n[gone]\nx=1\n");
    CWinConfigEx store(path.c_str(), mode);
    EXPECT_EQ(store.GetString("s", "k", ""), "old");
    ASSERT_EQ(store.PutString("s", "k", "new"), 1);
    ASSERT_EQ(store.PutString("gone", "y", "2"), 1);
    // Removes the key from the file and drops its pending value too. A "new" left in the cache
    // would be written back by the Save below and bring the key to life again.
    store.Delete("S", "K");
    // A null key removes the whole section: x, which is in the file, and y, which is only pending.
    store.Delete("gone", nullptr);
    EXPECT_EQ(store.GetString("s", "k", "default"), "default") << mode;
    ASSERT_EQ(store.Save(nullptr, 0), 1);
    EXPECT_EQ(ReadFile(path), "[s]\nkeep=1\n") << mode;
  }
}

TEST(WinConfigCacheTest, FailedSaveKeepsValuesDirtyForALaterSave) {
  TempDir dir;
  const std::string folder = dir.File("later");
  const std::string path = folder + "/c.ini";
  CWinConfigEx store(path.c_str(), 1);
  ASSERT_EQ(store.PutString("s", "k", "v"), 1);
  // The folder does not exist and Save does not create it. The write fails, and the value stays
  // both readable and dirty.
  EXPECT_EQ(store.Save(nullptr, 0), 0);
  EXPECT_TRUE(store.IsDirty("s", "k"));
  EXPECT_EQ(store.GetString("s", "k", ""), "v");
  // Creating the folder is the only change before the second Save, so its success shows that the
  // value was kept by the store.
  ASSERT_EQ(system(("mkdir '" + folder + "'").c_str()), 0);
  EXPECT_EQ(store.Save(nullptr, 0), 1);
  EXPECT_EQ(FileValue(path, "s", "k"), "v");

  CWinConfigEx memory(nullptr, 2);
  ASSERT_EQ(memory.PutString("s", "k", "v"), 1);
  // A store in memory has no file to save to, so Save returns 0 but loses nothing.
  EXPECT_EQ(memory.Save(nullptr, 0), 0);
  EXPECT_EQ(memory.GetString("s", "k", ""), "v");
}

TEST(WinConfigCacheTest, LoadAndSetRootDropUnsavedValues) {
  TempDir dir;
  const std::string path = dir.Write("c.ini", "[s]\nk=file\n[t]\nj=file\n");
  CWinConfigEx store(path.c_str(), 2);
  EXPECT_EQ(store.GetString("s", "k", ""), "file");
  store.PutString("s", "k", "cached");
  store.PutString("t", "j", "cached");
  // Another store changes the file, so the next read can tell three sources apart: "file" is the
  // old content, "cached" the unsaved write, "changed" a fresh read.
  CWinConfigEx(path.c_str(), 0).PutString("s", "k", "changed");
  // Load drops the cached values of the named section only, so t still answers with its unsaved
  // write.
  ASSERT_EQ(store.Load("s", nullptr), 1);
  EXPECT_EQ(store.GetString("s", "k", ""), "changed");
  EXPECT_EQ(store.GetString("t", "j", ""), "cached");
  // Setting the root drops the whole cache, even when the path is the one already in use.
  store.SetRoot(path.c_str(), -1);
  EXPECT_EQ(store.GetString("t", "j", ""), "file");
  EXPECT_STREQ(store.GetRoot(), path.c_str());
}

TEST(WinConfigCacheTest, SaveWithReplaceClearsTheSectionFirst) {
  TempDir dir;
  const std::string path = dir.Write("c.ini", "[s]\nold=1\n[t]\nother=1\n");
  CWinConfigEx store(path.c_str(), 2);
  // This read puts the old key into the cache. Saving with replace has to forget it there as well
  // as in the file, or the later read would still find it.
  EXPECT_EQ(store.GetString("s", "old", ""), "1");
  store.PutString("s", "new", "2");
  ASSERT_EQ(store.Save("s", 1), 1);
  EXPECT_EQ(store.GetString("s", "old", "gone"), "gone");
  EXPECT_EQ(FileValue(path, "s", "new"), "2");
  EXPECT_EQ(FileValue(path, "t", "other"), "1");
}

TEST(WinConfigParameterTest, ReferencesResolveThroughVariables) {
  CWinConfigEx store(nullptr, 2);
  store.PutString("_variables_", "var", "VAR");
  store.PutString("sec", "key", "SK");
  store.PutString("_variables_", "loop", "%loop%");
  // Builds a chain in which v1 refers to v2 and so on up to v25, which holds "end". It is longer
  // than the resolver follows, so "end" is not reached from v1.
  for (int i = 1; i <= 25; ++i) {
    store.PutString("_variables_", ("v" + std::to_string(i)).c_str(),
                    i == 25 ? "end" : ("%v" + std::to_string(i + 1) + "%").c_str());
  }
  store.ResolveParameters(1);
  // A plain name is looked up in [_variables_], and a name with a dot as section and key. An
  // unknown reference vanishes, "%%" yields one percent sign that starts no reference, and a
  // percent sign without a partner stays.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"100%%", "100%"},
      {"%%var%%", "%var%"},
      {"a%sec.key%b", "aSKb"},
      {"%var%", "VAR"},
      {"%sec.key%%var%", "SKVAR"},
      {"x%missing%y", "xy"},
      {"x%nosuch.key%y", "xy"},
      {"%v1%", "%v20%"},  // v1 to v19 replaced: 19 levels
      {"%loop%", "%loop%"},
      {"50% off", "50% off"},
      {"%var% and 5%", "VAR and 5%"},
  };
  for (const Case& c : cases) {
    store.PutString("t", "k", c.value);
    EXPECT_EQ(store.GetString("t", "k", ""), c.want) << c.value;
  }
  // Reading v1 itself starts one link further on, at its value "%v2%". The same 19 levels then
  // replace v2 to v20 and leave "%v21%".
  EXPECT_EQ(store.GetString("_variables_", "v1", ""), "%v21%");
  // Values that refer to one another many times over still read at once.
  store.PutString("_variables_", "bomb", "%bomb%%bomb%%bomb%%bomb%");
  // Each level turns one reference into four, so 19 full levels would give 4^19, about 275
  // billion. The read has to stop before that, and leaves references unreplaced.
  EXPECT_NE(store.GetString("_variables_", "bomb", "").find("%bomb%"), std::string::npos);
  // A default is resolved in the same way as a stored value.
  EXPECT_EQ(store.GetString("t", "missing", "%var%"), "VAR");
  store.ResolveParameters(0);
  // Resolving happens on reading only. With it switched off, the last case comes back exactly as
  // it was written.
  EXPECT_EQ(store.GetString("t", "k", ""), "%var% and 5%");
}

TEST(WinConfigSecretTest, AtKeysAreStoredAsLowerCaseHex) {
  TempDir dir;
  const std::string path = dir.File("c.ini");
  CWinConfigEx store(path.c_str(), 0);
  // Holds a tab, a control character and a byte above 127, so the scrambled form must carry more
  // than printable text.
  const std::string secret = "pass word~\t\x01\xE9";
  ASSERT_EQ(store.PutString("s", "@pwd", secret.c_str()), 1);
  const std::string stored = FileValue(path, "s", "@pwd");
  EXPECT_EQ(stored.size(), 2 * secret.size());
  EXPECT_TRUE(IsLowerHex(stored)) << stored;
  EXPECT_EQ(store.GetString("s", "@pwd", ""), secret);

  CWinConfigEx raw(path.c_str(), 0);
  raw.AutoEncryption(0);
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {{"abc", ""}, {"zz", ""}, {"", ""}};
  for (const Case& c : cases) {
    raw.PutString("s", "@bad", c.stored);
    // The key exists, so a stored text that cannot be decoded does not fall back to the default.
    // Examples are "abc", with three digits, and "zz", with none.
    EXPECT_EQ(store.GetString("s", "@bad", "default"), c.want) << c.stored;
  }
  std::string upper = stored;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  raw.PutString("s", "@upper", upper.c_str());
  EXPECT_EQ(store.GetString("s", "@upper", ""), secret);
  // A default is not a stored form.
  EXPECT_EQ(store.GetString("s", "@missing", "plain default"), "plain default");
  store.AutoEncryption(0);
  // The same store now returns the hex digits, so the setting acts on each read and not just on
  // writes.
  EXPECT_EQ(store.GetString("s", "@pwd", ""), stored);
}

TEST(WinConfigExportTest, ExportThenImportReproducesEveryValue) {
  CWinConfigEx source(nullptr, 2);
  const std::vector<std::vector<std::string>> values = {
      {"s", "plain", "value"},          {"s", "tabs", "a\tb\t"},      {"s", "spaces", "  both  "},
      {"s", "@secret", "pw\twith tab"}, {"t", "ref", "%var% 100%%"}, {"t", "empty", ""},
      {"_variables_", "var", "X"},
  };
  for (const auto& v : values) ASSERT_EQ(source.PutString(v[0].c_str(), v[1].c_str(), v[2].c_str()), 1) << v[1];
  source.ResolveParameters(1);
  std::string text;
  // The return value is the number of entries written, seven here.
  ASSERT_EQ(source.ExportData(text, nullptr, nullptr), static_cast<int>(values.size()));
  // References are exported as stored although resolving is switched on. Otherwise the importing
  // store would receive "X 100%" and lose the link to the variable.
  EXPECT_NE(text.find("t\tref\t%var% 100%%\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw\twith tab"), std::string::npos);

  CWinConfigEx target(nullptr, 2);
  // The exported secret is already in stored form, so it is imported with encryption off and read
  // with it on. Importing with it on would scramble it twice.
  target.AutoEncryption(0);
  // The count is of lines, including the empty piece after the last line end: seven entries give
  // eight.
  EXPECT_EQ(target.ImportData(text, nullptr, nullptr), static_cast<int>(values.size()) + 1);
  target.AutoEncryption(1);
  source.ResolveParameters(0);
  for (const auto& v : values) {
    EXPECT_EQ(target.GetString(v[0].c_str(), v[1].c_str(), "<missing>"), v[2]) << v[1];
  }
  std::string again;
  target.ExportData(again, nullptr, nullptr);
  EXPECT_EQ(again, text);

  std::string one;
  source.ResolveParameters(1);
  ASSERT_EQ(source.ExportData(one, "S", "@secret"), 1);
  // An export of a single key differs from the full one: the secret comes out decoded, and the
  // section is spelled as the caller wrote it. The earlier content of the string is replaced, as
  // the next export shows.
  EXPECT_EQ(one, "S\t@secret\tpw\twith tab\n");
  ASSERT_EQ(source.ExportData(one, "t", "ref"), 1);
  EXPECT_EQ(one, "t\tref\t%var% 100%%\n");
}

TEST(WinConfigExportTest, ImportDataSkipsMalformedLinesAndFilters) {
  CWinConfigEx store(nullptr, 2);
  const std::string text = "s\tk\tv\r\nnotabs\n\tk\tv\ns\tonly one\nS\tk2\tv2\nt\tk\tv\n\n";
  // All lines count, whether used or not: seven end in a line break and the empty rest makes
  // eight. Only k and k2 are stored, because the others lack a tab or a section name, belong to t
  // or are empty.
  EXPECT_EQ(store.ImportData(text, "s", nullptr), 8);
  EXPECT_EQ(store.GetString("s", "k", ""), "v");
  EXPECT_EQ(store.GetString("s", "k2", ""), "v2");
  EXPECT_EQ(store.GetString("t", "k", "none"), "none");
  // The filters do not change the count: two lines and the empty rest give 3, although only j is
  // taken.
  EXPECT_EQ(store.ImportData("t\tk\tv\nt\tj\tw\n", "t", "j"), 3);
  EXPECT_EQ(store.GetString("t", "k", "none"), "none");
  EXPECT_EQ(store.GetString("t", "j", ""), "w");
  EXPECT_EQ(store.ImportData("", nullptr, nullptr), 0);
  // A name no INI file can hold fails the import rather than vanishing.
  EXPECT_EQ(store.ImportData("bad]\tk\tv\n", nullptr, nullptr), 0);
}

TEST(WinConfigExportTest, SaveAsKeepsStoredFormsInEveryMode) {
  TempDir dir;
  for (int mode : {0, 1, 2}) {
    const std::string from = dir.Write("from.ini", "[_variables_]\nv=X\n[s]\nref=%v%\nold=1\n");
    CWinConfigEx seed(from.c_str(), 0);
    ASSERT_EQ(seed.PutString("s", "@pw", "secret"), 1);
    // The hex form is taken from the source file, so the copy can be compared digit by digit and
    // not merely after decoding.
    const std::string scrambled = FileValue(from, "s", "@pw");
    const std::string to = dir.Write("to" + std::to_string(mode) + ".ini", "[other]\nz=1\n");

    CWinConfigEx store(from.c_str(), mode);
    store.ResolveParameters(1);
    ASSERT_EQ(store.PutString("s", "new", "%v%!"), 1);
    // Copies the source together with any unsaved writes and makes the target the store's new
    // file. Stored forms go over untouched even though this store resolves references.
    ASSERT_EQ(store.SaveAs(to.c_str()), 1) << mode;
    EXPECT_STREQ(store.GetRoot(), to.c_str());
    EXPECT_EQ(FileValue(to, "s", "ref"), "%v%") << mode;
    EXPECT_EQ(FileValue(to, "s", "new"), "%v%!") << mode;
    EXPECT_EQ(FileValue(to, "s", "@pw"), scrambled) << mode;
    EXPECT_EQ(FileValue(to, "s", "old"), "1") << mode;
    // A write-back store replaces the target; a direct one writes into it.
    EXPECT_EQ(FileValue(to, "other", "z"), mode == 0 ? "1" : "<missing>") << mode;
    EXPECT_EQ(store.GetString("s", "@pw", ""), "secret");
    // The variable was copied too, so the reference still resolves against the new file.
    EXPECT_EQ(store.GetString("s", "new", ""), "X!");
  }
  CWinConfigEx store(dir.File("x/y.ini").c_str(), 0);
  EXPECT_EQ(store.SaveAs(dir.File("missing/folder.ini").c_str()), 1);  // nothing to write
  CWinConfigEx cached(dir.File("a.ini").c_str(), 1);
  cached.PutString("s", "k", "v");
  // Here a value is waiting to be written, so the missing folder matters and the call fails.
  EXPECT_EQ(cached.SaveAs(dir.File("missing/folder.ini").c_str()), 0);
}

TEST(WinConfigImportTest, ImportCopiesSectionsInStoredForm) {
  TempDir dir;
  const std::string path = dir.File("src.ini");
  {
    CWinConfigEx src(path.c_str(), 0);
    src.PutString("a", "k", "1");
    src.PutString("a", "@pw", "secret");
    src.PutString("b", "k", "2");
  }
  CWinConfigEx all(nullptr, 2);
  ASSERT_EQ(all.Import(path.c_str(), nullptr, nullptr), 1);
  // The value was copied as hex and is decoded by this read. Scrambling it again during the import
  // would make the read return hex digits.
  EXPECT_EQ(all.GetString("a", "@pw", ""), "secret");
  EXPECT_EQ(all.GetString("b", "k", ""), "2");

  CWinConfigEx one(nullptr, 2);
  ASSERT_EQ(one.Import(path.c_str(), "A", nullptr), 1);
  EXPECT_EQ(one.GetString("a", "k", ""), "1");
  EXPECT_EQ(one.GetString("b", "k", "none"), "none");
  CWinConfigEx source(path.c_str(), 0);
  // Imports from an open store, and one key only. It is added to what the target already holds.
  ASSERT_EQ(one.Import(source, "b", "k"), 1);
  EXPECT_EQ(one.GetString("b", "k", ""), "2");

  EXPECT_EQ(one.Import(dir.File("missing.ini").c_str(), nullptr, nullptr), 0);
  // File names differ in case on this system: another file is imported, not this one reloaded.
  const std::string upper = dir.File("SRC.ini");
  CWinConfigEx(upper.c_str(), 0).PutString("c", "k", "3");
  CWinConfigEx own(path.c_str(), 1);
  ASSERT_EQ(own.Import(upper.c_str(), nullptr, nullptr), 1);
  // The imported value can be read before Save, although this store writes back later.
  EXPECT_EQ(own.GetString("c", "k", ""), "3");
}

TEST(WinConfigReadTest, ReadGroupListsSectionsAndEntries) {
  TempDir dir;
  const std::string path = dir.Write("c.ini", "[_variables_]\nv=X\n[s]\nref=%v%\nbare\n@pw=00\n[t]\n");
  CWinConfigEx store(path.c_str(), 0);
  store.ResolveParameters(1);
  // The stale entry shows that ReadGroup empties the list before filling it.
  std::vector<CWinConfigEx::Item> items{{"stale", "x"}};
  // With a null section the list holds the section names, in file order, in the key field.
  ASSERT_EQ(store.ReadGroup(items, nullptr), 3);
  EXPECT_EQ(items[1].key, "s");
  // References are resolved here, so v gives "X". A line without '=' is listed as a key with an
  // empty value, and the '@' value keeps its stored digits "00".
  ASSERT_EQ(store.ReadGroup(items, "S"), 3);
  EXPECT_EQ(items[0].value, "X");
  EXPECT_EQ(items[1].key, "bare");
  EXPECT_EQ(items[1].value, "");
  EXPECT_EQ(items[2].value, "00");
  EXPECT_EQ(store.ReadGroup(items, "missing"), 0);
  EXPECT_TRUE(items.empty());
  // Two nulls remove every section.
  store.Delete(nullptr, nullptr);
  EXPECT_EQ(store.ReadGroup(items, nullptr), 0);
}

// Values and sections are read whole, however long.
TEST(WinConfigReadTest, LongValuesAndSectionsAreNotCut) {
  TempDir dir;
  const std::string path = dir.File("big.ini");
  CWinConfigEx store(path.c_str(), 1);
  const std::string long_value(5000, 'v');
  store.PutString("big", "long", long_value.c_str());
  // The index is formatted into the key name, so 5 becomes key0005. With the long value the
  // section holds 2001 entries.
  for (int i = 0; i < 2000; ++i) store.PutInt("big", i, "key%04d", i);
  ASSERT_EQ(store.Save(nullptr, 0), 1);
  CWinConfigEx reader(path.c_str(), 0);
  EXPECT_EQ(reader.GetString("big", "long", ""), long_value);
  std::vector<CWinConfigEx::Item> items;
  EXPECT_EQ(reader.ReadGroup(items, "big"), 2001);
  EXPECT_EQ(reader.GetInt("big", 1999, "key%04d", -1), 1999);
}

TEST(WinConfigTypedTest, GettersReadJunkAndMissingKeys) {
  TempDir dir;
  const std::string path = dir.Write("t.ini",
                                     "[t]\nyes=yes\ny=Y\nt=t\none=1\ntrue=TrUe\nno=No\nn=n\nf=F\nzero=0\n"
                                     "false=false\nmaybe=maybe\nblank=\nyess=yess\n"
                                     "int=42\njunk=junk\nneg=-7x\nhuge=99999999999\nspace= 12\n"
                                     "p1=PORT123\np2=port-5\np3=123\np4=PORTabc\n");
  CWinConfigEx store(path.c_str(), 0);
  // The columns show how junk is read. Booleans need the whole word, so "yess" gives the default.
  // Integers take the leading number: "-7x" is -7, "junk" is 0, and a number too large stops at
  // INT_MAX. A prefix matches in either case, so "PORT123" gives 123, "PORTabc" gives 0, and a
  // value without the prefix gives the default.
  struct Case {
    const char* key;
    int boolean;       // GetBoolean with default 5
    int integer;       // GetInt with default -1
    int prefixed;      // GetPrefixedInt with prefix "port" and default -1
  } cases[] = {
      {"yes", 1, 0, -1},     {"y", 1, 0, -1},        {"t", 1, 0, -1},          {"one", 1, 1, -1},
      {"true", 1, 0, -1},    {"no", 0, 0, -1},       {"n", 0, 0, -1},          {"f", 0, 0, -1},
      {"zero", 0, 0, -1},    {"false", 0, 0, -1},    {"maybe", 5, 0, -1},      {"blank", 5, 0, -1},
      {"yess", 5, 0, -1},    {"int", 5, 42, -1},     {"junk", 5, 0, -1},       {"neg", 5, -7, -1},
      {"huge", 5, INT_MAX, -1}, {"space", 5, 12, -1}, {"missing", 5, -1, -1},  {"p1", 5, 0, 123},
      {"p2", 5, 0, -5},      {"p3", 5, 123, -1},     {"p4", 5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.GetBoolean("t", c.key, 5), c.boolean) << c.key;
    EXPECT_EQ(store.GetInt("t", c.key, -1), c.integer) << c.key;
    EXPECT_EQ(store.GetPrefixedInt("t", c.key, "port", -1), c.prefixed) << c.key;
  }
  EXPECT_EQ(store.GetPrefixedInt("t", "missing", "", -1), 0);
  // With a null prefix the value is read as a bare number.
  EXPECT_EQ(store.GetPrefixedInt("t", "p3", nullptr, -1), 123);

  // Index 2 makes the key slot02, and prefix and number are joined to the value "port8".
  ASSERT_EQ(store.PutPrefixedInt("t", 2, "slot%02d", "port", 8), 1);
  EXPECT_EQ(store.GetString("t", "slot02", ""), "port8");
  EXPECT_EQ(store.GetPrefixedInt("t", 2, "slot%02d", "PORT", -1), 8);
  EXPECT_EQ(store.GetBoolean("t", 1, "%s%d", 5), 5);  // "%s" is no conversion of an index
  EXPECT_EQ(store.GetString("t", 7, "k%s%d", "d"), "d");
  ASSERT_EQ(store.PutString("t", 7, "k%s%d", "v"), 1);
  // Only %d takes the index; the %s stays in the key as plain text, so no string argument is ever
  // looked for.
  EXPECT_EQ(store.GetString("t", "k%s7", ""), "v");
}

TEST(WinConfigWriteTest, RefusesWhatCannotBeStored) {
  TempDir dir;
  const std::string path = dir.Write("c.ini", "[s]\nk=1\n");
  CWinConfigEx store(path.c_str(), 0);
  EXPECT_EQ(store.PutString(nullptr, "k", "v"), 0);
  EXPECT_EQ(store.PutString("s", nullptr, "v"), 0);
  EXPECT_EQ(store.PutString("s", "k", nullptr), 0);
  // A line break in a value would start a new line in the file, and one in a section name could
  // open another section.
  EXPECT_EQ(store.PutString("s", "k", "two\nlines"), 0);
  EXPECT_EQ(store.PutString("s\n[t]", "k", "v"), 0);
  // Stored as "a=b=v", this would be read back as key a with the value "b=v".
  EXPECT_EQ(store.PutString("s", "a=b", "v"), 0);
  EXPECT_EQ(store.PutString("s", "", "v"), 0);
  // None of the refused writes may have touched the file.
  EXPECT_EQ(ReadFile(path), "[s]\nk=1\n");
  EXPECT_EQ(store.GetString(nullptr, "k", "d"), "d");
  EXPECT_EQ(CWinConfigEx().PutString("s", "k", "v"), 0);  // no file, no cache
}

// A removal the file refuses says so, as a refused write does: the file
// keeps what it held, and so do the store's reads and its pending values.
TEST(WinConfigWriteTest, ADeleteTheFileRefusesFailsAndKeepsEveryValue) {
  struct Case {
    const char* name;
    const char* section;
    const char* key;
  };
  // A null key stands for the whole section, and a null section for the whole file.
  const Case cases[] = {{"a key", "s", "k"}, {"a section", "s", nullptr}, {"every section", nullptr, nullptr}};
  for (const Case& c : cases) {
    for (int mode : {0, 1}) {
      // Each pass needs its own file, because its last step removes from it.
      TempDir dir;
      const std::string path = dir.Write("c.ini", "[s]\nk=old\n[t]\nj=1\n");
      CWinConfigEx store(path.c_str(), mode);
      if (mode == 1) {
        ASSERT_EQ(store.PutString("s", "pending", "v"), 1);
      }
      // Another writer holds the file until the removal has given up.
      auto holder = std::make_unique<nim::test::HungIniWriter>(path, std::chrono::milliseconds(100));
      // The result is kept and the holder released before the checks, because the second removal
      // below needs the file free.
      const int deleted = store.Delete(c.section, c.key);
      holder.reset();
      EXPECT_EQ(deleted, 0) << c.name << ", mode " << mode;
      EXPECT_EQ(ReadFile(path), "[s]\nk=old\n[t]\nj=1\n") << c.name << ", mode " << mode;
      EXPECT_EQ(store.GetString("s", "k", "gone"), "old") << c.name << ", mode " << mode;
      if (mode == 1) {
        // A failed removal of the section must not throw away the write that was waiting for it.
        EXPECT_TRUE(store.IsDirty("s", "pending")) << c.name;
        EXPECT_EQ(store.GetString("s", "pending", "lost"), "v") << c.name;
      }
      // Once the file is free the same removal is made.
      EXPECT_EQ(store.Delete(c.section, c.key), 1) << c.name << ", mode " << mode;
      // In mode 1 the removal shows in reads at once, without a Save.
      EXPECT_EQ(store.GetString("s", "k", "gone"), "gone") << c.name << ", mode " << mode;
    }
  }
}

}  // namespace

namespace {

// A file another program wrote: CRLF, blank lines, comments, quotes and a
// section written twice, of which only the first copy is seen.
TEST(WinConfigReadTest, ReadsAForeignFileAsTheProfileFunctionsDo) {
  TempDir dir;
  const std::string path = dir.Write("foreign.ini",
                                     "; written elsewhere\r\n\r\n[initial]\r\nHost = 10.0.0.5 \r\n"
                                     "; NameServicePort=1\r\nNameServicePort=10013\r\n\r\n"
                                     "[Paths]\r\nlog=\"C:\\logs\\ \"\r\n\r\n[INITIAL]\r\nHost=ignored\r\nextra=1\r\n");
  CWinConfigEx store(path.c_str(), 2);
  // Blanks around the key and the value are dropped, and the second [INITIAL] section with its own
  // Host does not override this one.
  EXPECT_EQ(store.GetString("initial", "host", ""), "10.0.0.5");
  EXPECT_EQ(store.GetInt("Initial", "NameServicePort", 0), 10013);
  // The quotes are removed but the blank inside them is kept, which is how a value can end in a
  // space.
  EXPECT_EQ(store.GetString("paths", "LOG", ""), "C:\\logs\\ ");
  EXPECT_EQ(store.GetString("initial", "extra", "none"), "none");
  std::vector<CWinConfigEx::Item> items;
  ASSERT_EQ(store.ReadGroup(items, nullptr), 2);
  // The commented-out port is not an entry, so the section has two keys, and the port follows
  // Host.
  ASSERT_EQ(store.ReadGroup(items, "INITIAL"), 2);
  EXPECT_EQ(items[1].key, "NameServicePort");
  // A write keeps the other program's layout and line ends.
  ASSERT_EQ(store.PutString("initial", "Host", "10.0.0.6"), 1);
  ASSERT_EQ(store.Save(nullptr, 0), 1);
  // Only the Host line is rewritten, and it loses the blanks around its '='. Comments, empty
  // lines, quotes, CRLF and the second [INITIAL] section stay as they were.
  EXPECT_EQ(ReadFile(path),
            "; written elsewhere\r\n\r\n[initial]\r\nHost=10.0.0.6\r\n"
            "; NameServicePort=1\r\nNameServicePort=10013\r\n\r\n"
            "[Paths]\r\nlog=\"C:\\logs\\ \"\r\n\r\n[INITIAL]\r\nHost=ignored\r\nextra=1\r\n");
}

}  // namespace
