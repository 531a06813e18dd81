/*
 * Runs the minIni reader and writer against real files in a fresh temporary directory per test.
 * The fixture writes raw bytes, calls the library, then reads the file back byte for byte. The
 * read tests fix parsing rules: blanks, inline comments, quoting, case and repeated sections. The
 * browse test checks callback order and early stop. The write tests check exact output, the no-op
 * on an unchanged value, the temporary "~" copy, failure handling and buffer limits on long names.
 * SetUp must have created the directory before any path in FFile is used.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "External/CPP/minIni/Headers/minIni.h"

namespace
{
  class MinIniTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // mkdtemp rewrites the six X characters in place, so tmpl must be a writable array and not a
      // string literal; a null return means there is no directory, and the assertion ends the
      // test.
      char tmpl[] = "/tmp/miniIniTest.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      FDir = tmpl;
      FFile = FDir + "/banned_clients.ini";
    }
    // Removes the whole directory, including temporary or extra files and directories a test
    // leaves behind, so no test sees another's files.
    void TearDown() override { std::system(("rm -rf '" + FDir + "'").c_str()); }

    void WriteFile(const std::string& parContent) const
    {
      // Binary mode and truncation put the exact bytes in the file, CR LF included, and leave
      // nothing from an earlier case in the same test.
      std::ofstream f(FFile, std::ios::binary | std::ios::trunc);
      f << parContent;
    }
    std::string ReadFile() const
    {
      std::ifstream f(FFile, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    }
    // "<default>" comes back whenever ini_gets finds nothing, so a test can tell a missing key
    // from an empty value.
    std::string Gets(const char* parSection, const char* parKey) const
    {
      char buf[512];
      ini_gets(parSection, parKey, "<default>", buf, sizeof(buf), FFile.c_str());
      return buf;
    }

    std::string FDir;
    std::string FFile;
  };

  // Each line probes one parsing rule; the second Name and the second [Main] header show that
  // lookups stop at the first match, while browsing still reports both.
  const char* const SAMPLE_ =
    "; a comment\n"
    "top = unnamed value ; trailing comment\n"
    "[ Spaced ]\n"
    "k=in spaced\n"
    "[Main]\n"
    "  Name  =  Foo Bar   # comment\n"
    "Quoted = \"a;b#c \\\"q\\\" \"\"d\"\"\"  \n"
    "Colon: colon value\n"
    "Trail = \"ends with blank \"\n"
    "Hex = 0x1F\n"
    "HexNoX = 1F\n"
    "Yes = yes\n"
    "Off = off\n"
    "Utf = caf\xC3\xA9\n"
    "no separator here\n"
    "Name = second, not seen\n"
    "[Main]\n"
    "Other = not seen\n";
}

TEST_F(MinIniTest, ReadsValuesAsTheFileFormatDefines)
{
  WriteFile(SAMPLE_);
  // A null section acts like the empty one: both select keys that come before the first header.
  struct { const char* section; const char* key; const char* expected; } cases[] = {
    {"", "top", "unnamed value"},
    {nullptr, "TOP", "unnamed value"},
    {"Spaced", "k", "<default>"},     // blanks inside the brackets belong to the name
    {" Spaced ", "k", "in spaced"},
    {"main", "name", "Foo Bar"},      // case ignored, blanks and inline comment gone
    {"Main", "Quoted", "a;b#c \"q\" \"d\""},
    {"Main", "Colon", "colon value"},
    {"Main", "Trail", "ends with blank "},
    {"Main", "Utf", "caf"},           // bytes above 127 count as whitespace at the edges
    {"Main", "Other", "<default>"},   // only the first header of a name is searched
    {"Main", "top", "<default>"},
    {"Missing", "k", "<default>"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + c.key);
    EXPECT_EQ(Gets(c.section, c.key), c.expected);
  }

  const char* f = FFile.c_str();
  EXPECT_EQ(ini_getl("Main", "Hex", -1, f), 31);
  EXPECT_EQ(ini_getl("Main", "HexNoX", -1, f), 1); // base 10 up to the first letter
  EXPECT_EQ(ini_getl("Main", "Missing", -7, f), -7);
  EXPECT_EQ(ini_getbool("Main", "Yes", 7, f), 1);
  EXPECT_EQ(ini_getbool("Main", "Off", 7, f), 7);
  EXPECT_FLOAT_EQ(ini_getf("Main", "Hex", 2.5f, f), 31.0f); // strtod reads hexadecimal too
  EXPECT_FLOAT_EQ(ini_getf("Main", "Missing", 2.5f, f), 2.5f);

  char buf[64];
  std::vector<std::string> sections;
  // ini_getsection lists every header line, repeats included, so "Main" appears twice; a return of
  // 0 ends the loop.
  for (int i = 0; ini_getsection(i, buf, sizeof(buf), f) > 0; ++i)
    sections.push_back(buf);
  EXPECT_EQ(sections, (std::vector<std::string>{" Spaced ", "Main", "Main"}));
  // Key index 0 is the first key line of the first [Main]; the return is the length copied, 4 for
  // "Name".
  EXPECT_EQ(ini_getkey("Main", 0, buf, sizeof(buf), f), 4);
  EXPECT_STREQ(buf, "Name");
  // Index 2 skips Name and Quoted and lands on Colon.
  EXPECT_GT(ini_getkey("Main", 2, buf, sizeof(buf), f), 0);
  EXPECT_STREQ(buf, "Colon");
  // An index past the last key returns 0 and leaves an empty string in buf.
  EXPECT_EQ(ini_getkey("Main", 99, buf, sizeof(buf), f), 0);
  EXPECT_STREQ(buf, "");

  // A short buffer keeps its terminator.
  char small[4];
  // With 4 bytes only 3 characters fit before the terminator, and the return is that count, 3.
  EXPECT_EQ(ini_gets("Main", "Name", "", small, sizeof(small), f), 3);
  EXPECT_STREQ(small, "Foo");
}

TEST_F(MinIniTest, BrowseReportsEveryKeyLineInOrderAndStopsOnRequest)
{
  WriteFile(SAMPLE_);
  using Row = std::tuple<std::string, std::string, std::string>;
  std::vector<Row> rows;
  // The user pointer arrives as const void*, so the lambda casts const away in order to append;
  // returning 1 asks for the next line.
  auto collect = [](const char* s, const char* k, const char* v, const void* user) -> int {
    static_cast<std::vector<Row>*>(const_cast<void*>(user))->emplace_back(s, k, v);
    return 1;
  };
  ASSERT_EQ(ini_browse(collect, &rows, FFile.c_str()), 1);
  // There are 13 rows, one for every line with a key separator, both Name lines and the key under
  // the second [Main] included; the comment line and the line without a separator give no row.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0], Row("", "top", "unnamed value"));
  EXPECT_EQ(rows[1], Row(" Spaced ", "k", "in spaced"));
  EXPECT_EQ(rows[3], Row("Main", "Quoted", "a;b#c \"q\" \"d\""));
  EXPECT_EQ(rows[11], Row("Main", "Name", "second, not seen"));
  EXPECT_EQ(rows[12], Row("Main", "Other", "not seen"));

  int calls = 0;
  auto stopAtOnce = [](const char*, const char*, const char*, const void* user) -> int {
    ++*static_cast<int*>(const_cast<void*>(user));
    return 0;
  };
  // Returning 0 on the first call stops browsing, yet ini_browse still reports success with 1.
  EXPECT_EQ(ini_browse(stopAtOnce, &calls, FFile.c_str()), 1);
  EXPECT_EQ(calls, 1);
  // A null callback and a missing file both give 0.
  EXPECT_EQ(ini_browse(nullptr, nullptr, FFile.c_str()), 0);
  EXPECT_EQ(ini_browse(stopAtOnce, &calls, (FDir + "/absent.ini").c_str()), 0);
}

TEST_F(MinIniTest, RewritesByteForByte)
{
  // Each case writes before, calls ini_puts and compares the whole file. A null value deletes the
  // key and a null key deletes the section. The rewritten line uses the caller's key spelling,
  // drops the old comment, and quotes values holding ';', trailing blanks or quotes.
  struct { const char* before; const char* section; const char* key; const char* value; const char* after; } cases[] = {
    // Copied lines keep their CR LF; the new line ends with LF alone.
    {"[A]\r\nx=1\r\ny=2\r\n", "A", "x", "5", "[A]\r\nx=5\ny=2\r\n"},
    // A new key goes right before the next header, after the section's tail.
    {"[A]\nx=1\n; tail\n\n[B]\ny=2\n", "A", "z", "3", "[A]\nx=1\n; tail\n\nz=3\n[B]\ny=2\n"},
    {"[A]\nx=1\n", "", "k", "v", "k=v\n[A]\nx=1\n"},
    {"[A]\nx=1", "B", "y", "2", "[A]\nx=1\n[B]\ny=2\n"},
    {"[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
    {"[A]\nx=1\ny=2\n", "A", "x", nullptr, "[A]\ny=2\n"},
    {"[A]\nx=1\n[B]\ny=2\n", "A", nullptr, nullptr, "[B]\ny=2\n"},
    {"[A]\nx=1\n", "A", "absent", nullptr, "[A]\nx=1\n"},
    {"[A]\n  X = 1 ; old\n", "a", "x", "a;b", "[A]\nx=\"a;b\"\n"},
    {"", "A", "k", "ends ", "[A]\nk=\"ends \"\n"},
    {"[A]\n", "A", "k", "say \"hi\"", "[A]\nk=\"say \\\"hi\\\"\"\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.before);
    WriteFile(c.before);
    ASSERT_EQ(ini_puts(c.section, c.key, c.value, FFile.c_str()), 1);
    EXPECT_EQ(ReadFile(), c.after);
    if (c.key != nullptr && c.value != nullptr)
    {
      EXPECT_EQ(Gets(c.section, c.key), c.value); // reads back unchanged
    }
    // No file named "banned_clients.in~", the temporary copy's name, may remain beside the target
    // after a successful write.
    EXPECT_NE(access((FDir + "/banned_clients.in~").c_str(), F_OK), 0);
  }
}

TEST_F(MinIniTest, MissingFileIsCreatedForASetOnly)
{
  // Deleting from a missing file succeeds without creating it; only the set calls below create the
  // file, header first.
  EXPECT_EQ(ini_puts("S", "k", nullptr, FFile.c_str()), 1);
  EXPECT_NE(access(FFile.c_str(), F_OK), 0);
  EXPECT_EQ(ini_putl("S", "n", LONG_MIN, FFile.c_str()), 1);
  EXPECT_EQ(ini_putf("S", "f", 1.5f, FFile.c_str()), 1);
  // LONG_MIN is written in full (20 characters for a 64-bit long), and the float is written with
  // six decimals.
  EXPECT_EQ(ReadFile(), "[S]\nn=-9223372036854775808\nf=1.500000\n");
  EXPECT_EQ(ini_getl("S", "n", 0, FFile.c_str()), LONG_MIN);
}

TEST_F(MinIniTest, UnchangedValueIsNotRewritten)
{
  WriteFile("[A]\nx=1\n");
  struct stat before, after;
  ASSERT_EQ(stat(FFile.c_str(), &before), 0);
  EXPECT_EQ(ini_puts("A", "x", "1", FFile.c_str()), 1);
  ASSERT_EQ(stat(FFile.c_str(), &after), 0);
  // The same inode means the file was left alone; a changed value yields a new inode because the
  // writer renames its copy over the target.
  EXPECT_EQ(before.st_ino, after.st_ino); // a rewrite would have renamed a new file in
  EXPECT_EQ(ini_puts("A", "x", "2", FFile.c_str()), 1);
  ASSERT_EQ(stat(FFile.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(MinIniTest, FailedRewriteLeavesTheFileIntactAndKeepsItsMode)
{
  WriteFile("[A]\nx=1\n");
  ASSERT_EQ(chmod(FFile.c_str(), 0600), 0);
  // The temporary name is taken by a directory, so the copy cannot be written.
  const std::string temp = FDir + "/banned_clients.in~";
  // A directory already sits at the copy's name, so the copy can't be opened for writing: ini_puts
  // returns 0 and the original stays untouched.
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  EXPECT_EQ(ini_puts("A", "x", "2", FFile.c_str()), 0);
  EXPECT_EQ(ReadFile(), "[A]\nx=1\n");
  ASSERT_EQ(rmdir(temp.c_str()), 0);

  // Once the directory is gone the same call succeeds, and the replacement keeps the 0600 mode set
  // above.
  EXPECT_EQ(ini_puts("A", "x", "2", FFile.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(FFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A path we cannot read as a file is never replaced.
  const std::string dir = FDir + "/adir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // When the target is a directory the call returns 0, and the directory is still a directory
  // afterwards.
  EXPECT_EQ(ini_puts("A", "x", "2", dir.c_str()), 0);
  struct stat dst;
  ASSERT_EQ(stat(dir.c_str(), &dst), 0);
  EXPECT_TRUE(S_ISDIR(dst.st_mode));
}

TEST_F(MinIniTest, LongLinesAndNamesStayBounded)
{
  const std::string longKey(700, 'k');
  const std::string longValue(900, 'v');
  // The section name is 600 bytes, the key 700 and the value 900, all longer than the line buffer.
  ASSERT_EQ(ini_puts(std::string(600, 's').c_str(), longKey.c_str(), longValue.c_str(), FFile.c_str()), 1);
  const std::string content = ReadFile();
  // Header cut to 508 name bytes; the key line to 511 bytes before its newline.
  EXPECT_EQ(content.substr(0, 511), "[" + std::string(508, 's') + "]\n");
  const std::string keyLine = content.substr(511);
  EXPECT_EQ(keyLine.size(), 512u);
  // The key is cut to 508 bytes, so the line holds 508 k's, '=' and two v's (511 bytes) before the
  // newline.
  EXPECT_EQ(keyLine.substr(0, 509), std::string(508, 'k') + "=");
  EXPECT_EQ(keyLine.back(), '\n');

  std::vector<std::string> keys;
  auto collect = [](const char*, const char* k, const char*, const void* user) -> int {
    static_cast<std::vector<std::string>*>(const_cast<void*>(user))->push_back(k);
    return 1;
  };
  EXPECT_EQ(ini_browse(collect, &keys, FFile.c_str()), 1); // must not overrun its buffer

  char quoted[8];
  // The 8 bytes hold: opening quote, a, b, the escaped quote (two bytes), c, closing quote and
  // terminator.
  save_strncpy(quoted, "ab\"cdefg", sizeof(quoted), QUOTE_ENQUOTE);
  EXPECT_STREQ(quoted, "\"ab\\\"c\"");
  // With 5 bytes the two-byte escape after a would leave no room for the closing quote, so copying
  // stops after a.
  save_strncpy(quoted, "a\"bcdefg", 5, QUOTE_ENQUOTE);
  EXPECT_STREQ(quoted, "\"a\"");
  char two[2];
  // Two bytes leave room for one character and the terminator, so no quotes are added at all.
  save_strncpy(two, "xyz", sizeof(two), QUOTE_ENQUOTE);
  EXPECT_STREQ(two, "x");
}
