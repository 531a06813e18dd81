/*
 * Checks the server log singleton, which writes each line to a chosen file and, when created for
 * it, to standard output. Also checks the chat log service, with its timestamped and plain lines
 * and its escaping of peer text. Each test gets its own directory under /tmp for its files. The
 * fixture destroys the singleton after each test, so the next test starts with none.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/FileLogService.h"
#include "ServerTools/Headers/ServerLog.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::ServerTools;
namespace LogSeverity = Kovan::Network::LogSeverity;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  std::string ReadFile(const std::string& path)
  {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  class ServerLogTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      char pattern[] = "/tmp/serverlog_XXXXXX";
      // mkdtemp fills in the XXXXXX of the local array in place, and FDir copies the result before
      // the array goes out of scope.
      FDir = mkdtemp(pattern);
    }
    void TearDown() override
    {
      // The singleton is destroyed here so the next test sees Instance() as null, which the first
      // test checks.
      TServerLog::DestroyInstance();
      std::filesystem::remove_all(FDir);
    }
    std::string Path(const char* name) const { return FDir + "/" + name; }
    std::string FDir;
  };
}

TEST_F(ServerLogTest, LinesGoToTheFileAndStandardOutput)
{
  EXPECT_EQ(TServerLog::Instance(), nullptr);
  WriteLogInServerLog(LogSeverity::info, "dropped");  // no instance: nothing
  TServerLog::CreateInstance(true);
  TServerLog::CreateInstance(false);  // the first instance and its settings stay
  ASSERT_NE(TServerLog::Instance(), nullptr);
  EXPECT_TRUE(TServerLog::Instance()->FIsStandardOutput);
  // Created with standard output on, the log leaves syslog off; the next test shows that creating
  // it with false turns syslog on.
  EXPECT_FALSE(TServerLog::Instance()->FIsSyslog);

  TServerLog::Instance()->SetLogFile(Path("serverlog.txt").c_str());
  // The previous logging function is kept and put back after the capture, so later code is not
  // routed into this test's log.
  const Network::TLoggingFn old = Network::Logging;
  Network::SetLoggingFn(WriteLogInServerLog);
  // NetworkLog at warn severity must raise the warning counter by exactly one, which is checked
  // below.
  const int32_t warnings = Network::globNetworkLogWarn;
  ::testing::internal::CaptureStdout();
  Network::NetworkLog(LogSeverity::warn, "a warning");
  // Three entry points reach the same log: a severity from the enum, a plain integer severity, and
  // a message alone.
  WriteLogInServerLog(2, "from libevent");
  WriteLogInServerLog("an error");
  const std::string out = ::testing::internal::GetCapturedStdout();
  Network::SetLoggingFn(old);
  EXPECT_EQ(Network::globNetworkLogWarn, warnings + 1);
  EXPECT_EQ(ReadFile(Path("serverlog.txt")), "a warning\nfrom libevent\nan error\n");
  EXPECT_EQ(out, "a warning\nfrom libevent\nan error\n");

  // A second file closes the first and starts empty, even over an existing file.
  { std::ofstream(Path("second.txt")) << "old content\n"; }
  TServerLog::Instance()->SetLogFile(Path("second.txt").c_str());
  ::testing::internal::CaptureStdout();
  TServerLog::Instance()->Write(LogSeverity::info, "new");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(Path("second.txt")), "new\n");
  // Switching files leaves the first file untouched: it keeps exactly its three lines and gets
  // nothing more.
  EXPECT_EQ(ReadFile(Path("serverlog.txt")), "a warning\nfrom libevent\nan error\n");

  // A file that cannot be opened loses its lines; standard output still has them.
  TServerLog::Instance()->SetLogFile(Path("missing/dir/log.txt").c_str());
  ::testing::internal::CaptureStdout();
  TServerLog::Instance()->Write(LogSeverity::error, "still shown");
  // A log file that fails to open raises nothing here, and standard output still gets every line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still shown\n");
}

TEST_F(ServerLogTest, WithoutStandardOutputNothingIsPrinted)
{
  TServerLog::CreateInstance(false);
  EXPECT_TRUE(TServerLog::Instance()->FIsSyslog);
  ::testing::internal::CaptureStdout();
  TServerLog::Instance()->Write(LogSeverity::info, "to the system log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ServerLogTest, ChatLogLinesAndEscapedPeerText)
{
  // Active prefixes each line with "[seconds] " taken from the clock; Inactive writes the line
  // bare.
  TFileLogService stamped(estring(Path("chat.txt").c_str()), FileLogTimestamp::Active);
  TFileLogService plain(estring(Path("plain.txt").c_str()), FileLogTimestamp::Inactive);
  // The stamp must lie between this reading and five seconds later, which allows for a slow run.
  const long long before = static_cast<long long>(std::time(nullptr));
  stamped.Write(estring("player: hi"));
  plain.Write("player: hi");
  // The line break is written as \x0A, so peer text stays on one line and cannot pass for a log
  // line of its own.
  plain.Write("forged\nRejecting pending client");
  const std::string chat = ReadFile(Path("chat.txt"));
  long long stamp = 0;
  char rest[64] = {};
  // sscanf must fill both the stamp and up to 63 characters of the rest of the line.
  ASSERT_EQ(std::sscanf(chat.c_str(), "[%lld] %63[^\n]", &stamp, rest), 2) << chat;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 5);
  EXPECT_EQ(std::string(rest), "player: hi");
  EXPECT_EQ(ReadFile(Path("plain.txt")), "player: hi\nforged\\x0ARejecting pending client\n");

  // Control bytes become uppercase \xNN and a backslash is doubled, for example "a\r\nb" becomes
  // a\x0D\x0Ab. Valid UTF-8 outside the control characters is kept as it is.
  struct TCase { std::string in; const char* out; };
  const TCase cases[] = {
    {"plain text", "plain text"},
    {"", ""},
    {"a\r\nb", "a\\x0D\\x0Ab"},
    {std::string("nul\0x", 5), "nul\\x00x"},
    {"back\\slash", "back\\\\slash"},
    {"tab\there\x7F", "tab\\x09here\\x7F"},
    {"caf\xC3\xA9", "caf\xC3\xA9"},
    // Well-formed UTF-8 stands; any other byte is escaped alone and the
    // reading resumes at the next byte.
    {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"a\xFF" "b", "a\\xFFb"},
    {"\xC3", "\\xC3"},  // cut at the end
    {"\xC3(", "\\xC3("},  // lead without its trailing byte
    {"\x80\xBF", "\\x80\\xBF"},  // lone trailing bytes
    {"\xC0\xAF", "\\xC0\\xAF"},  // overlong "/"
    {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
    {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
    {"\xE2\x82\xC3\xA9", "\\xE2\\x82\xC3\xA9"},  // a cut sequence, then a whole one
    {"next\xC2\x85line", "next\\xC2\\x85line"},  // U+0085, a control character
    {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is none
  };
  for (const TCase& c : cases)
  {
    // The pointer-and-length form and the estring form must agree, including on the case with an
    // embedded NUL byte.
    EXPECT_EQ(EscapeForLog(c.in.data(), c.in.size()), estring(c.out)) << c.in;
    EXPECT_EQ(EscapeForLog(estring(c.in.data(), c.in.size())), estring(c.out)) << c.in;
  }
}
