// The administrators' list alone, on a scratch "admins.ini": the rights'
// letters, the keys that name a user, and a malformed file that gives nobody
// any right.
#include <gtest/gtest.h>

#include <string>

#include "DedicatedServer/Headers/AdminList.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScratchDirectory.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  // Registered during static initialization, so the core is ready at the Strings level before the
  // fixture runs.
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  class AdminListTest : public ::testing::Test
  {
  protected:
    // A list read from a file of that text.
    void Load(const std::string& parText)
    {
      FScratch.Write("admins.ini", parText);
      // A fresh list, so entries from an earlier Load in the same test cannot survive into this
      // one.
      FAdmins = TAdminList();
      FAdmins.SetFileName(FScratch.PathOf("admins.ini").c_str());
      FAdmins.Load();
    }
    // The right is passed as the letter's character code.
    bool Has(uint64_t parId, char parRight) const { return FAdmins.HasRight(Network::TKovNetId(parId), uint32_t(parRight)); }

    // Holds the log lines the tests look for.
    Testing::TLogCapture FLog;
    Testing::TScratchDirectory FScratch{"adminlist"};
    TAdminList FAdmins;
  };
}

TEST_F(AdminListTest, TheHelpersLetters)
{
  TAdminRights rights;
  TAdminRightsHelper::InitRightList(&rights);
  // 27 rights in the list; only lowercase letters grant one, so digits, space, '-', '_', capitals
  // and '{' grant nothing and are not rights.
  ASSERT_EQ(rights.size(), 27u);
  EXPECT_FALSE(TAdminRightsHelper::AddRightsGranted(estring("123 -_ZK"), &rights));
  EXPECT_TRUE(TAdminRightsHelper::AddRightsGranted(estring("k1b"), &rights));
  EXPECT_TRUE(TAdminRightsHelper::HaveAccesToRight('k', rights));
  EXPECT_TRUE(TAdminRightsHelper::HaveAccesToRight('b', rights));
  EXPECT_FALSE(TAdminRightsHelper::HaveAccesToRight('a', rights));
  EXPECT_FALSE(TAdminRightsHelper::HaveAccesToRight('K', rights));
  EXPECT_FALSE(TAdminRightsHelper::HaveAccesToRight('{', rights));
}

TEST_F(AdminListTest, KeysMustNameAUserAndRightsMustBeGranted)
{
  // The [any] section header does not stop reading. Only 5 and 104 are added: 0 and 12x fail to
  // decode, 7 grants no letter, and the long id decodes but is refused as not a valid user id.
  Load("5=lsk\n[any]\n0=abc\n7=123\n72057594037927941=l\n12x=k\n104=k\n");
  EXPECT_EQ(FAdmins.GetCount(), 2u);
  EXPECT_TRUE(Has(5, 'l'));
  EXPECT_TRUE(Has(5, 's'));
  EXPECT_FALSE(Has(5, 'b'));
  EXPECT_TRUE(Has(104, 'k'));
  EXPECT_FALSE(Has(12, 'k'));  // "12x" is not user 12
  EXPECT_FALSE(Has(999, 'k'));
  for (const char* line : {"Adding admin with user id : 5", "Failed to decode admin user id : 0",
                           "Admin with user id 7 will be ignored since no rights have been granted",
                           "Failed to add admin user id : 72057594037927941 since it is not a valid user id",
                           "Failed to decode admin user id : 12x", "Adding admin with user id : 104"})
    EXPECT_TRUE(FLog.Has(line)) << line;
}

TEST_F(AdminListTest, AMalformedFileGivesNoAdministrator)
{
  Load("104=k\nthis line has no separator\n105=k\n");
  EXPECT_TRUE(FLog.Has("admins.ini is malformed at line 2, no administrator will be available"));
  EXPECT_EQ(FLog.Lines(Network::LogSeverity::warn).size(), 1u);
  EXPECT_FALSE(FLog.Has("Adding admin with user id"));
  EXPECT_EQ(FAdmins.GetCount(), 0u);
  // Comments, sections, blank lines and CRLF ends are plain INI text; a missing file is no administrator.
  Load("; note\r\n\r\n[s]\r\n# other\r\n104=k\r\n");
  EXPECT_TRUE(Has(104, 'k'));
  // Reset first, so the zero count comes from the missing file alone.
  FAdmins = TAdminList();
  FAdmins.SetFileName(FScratch.PathOf("missing.ini").c_str());
  FAdmins.Load();
  EXPECT_EQ(FAdmins.GetCount(), 0u);
}
