/*
 * Checks the process-wide launch context. It covers the bootstrap project naming and paths, then
 * four record classes that each keep their one instance in static storage. The bootstrap test must
 * run first because it reads the defaults before any setter has run. The second test starts the
 * string scope and the singleton manager, then creates one of each record. It checks that a second
 * allocation of the same class throws while the first lives, drives each record's flags, and
 * deletes them so Instance() returns null and the storage can be reused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "KovCore/Headers/BootstrapConfig.h"
#include "KovCore/Headers/CheckDatapackIntegrity.h"
#include "KovCore/Headers/LaunchingModData.h"
#include "KovCore/Headers/LaunchingOldGameVersionData.h"
#include "KovCore/Headers/SteamIntegration.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

// Runs first in this executable: the bootstrap state is process-wide.
TEST(BootstrapTest, ProjectFromGameName)
{
  // Reads the state before any setter in this process; a test run earlier in the same executable
  // would change it.
  EXPECT_EQ(Bootstrap::GetProjectType(), Bootstrap::TProjet::UNKNOWN);
  EXPECT_STREQ(Bootstrap::GetProjectName(), "");
  EXPECT_STREQ(Bootstrap::GetModPath(), "");

  // A lower-case name still selects FELDRUN, and the stored project name comes back upper-cased.
  Bootstrap::SetProjectTypeFromGameName("feldrun");
  EXPECT_EQ(Bootstrap::GetProjectType(), Bootstrap::TProjet::FELDRUN);
  EXPECT_STREQ(Bootstrap::GetProjectName(), "FELDRUN");

  // The folders keep the name as passed; only the project name is upper-cased.
  Bootstrap::SetProjectTypeFromGameName("Feldrun");
  // Each path wraps the name as given in "..\..\<name>\", followed by "Data\" or "Bin\", with
  // backslashes.
  EXPECT_STREQ(Bootstrap::GetProjectDataRelativePath(), "..\\..\\Feldrun\\Data\\");
  EXPECT_STREQ(Bootstrap::GetProjectBinRelativePath(), "..\\..\\Feldrun\\Bin\\");

  // A shorter name after a longer one leaves no tail of the old one.
  Bootstrap::SetProjectTypeFromGameName("Mor");
  // Three letters are enough to select MORVANE here; the type is read through the NoCheck getter.
  EXPECT_EQ(Bootstrap::GetProjectTypeNoCheck(), Bootstrap::TProjet::MORVANE);
  EXPECT_STREQ(Bootstrap::GetProjectName(), "MOR");

  // Over-long texts are cut and always terminated.
  const char longName[] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
  // longName is 78 characters, more than any of the limits below.
  Bootstrap::SetProjectTypeFromGameName(longName);
  // The project name is cut to SizeMaxGameName characters, while the data path is cut to its
  // constant minus one, so only the path constant counts the terminator.
  EXPECT_EQ(std::strlen(Bootstrap::GetProjectName()), size_t(Bootstrap::SizeMaxGameName));
  EXPECT_EQ(std::strlen(Bootstrap::GetProjectDataRelativePath()), size_t(Bootstrap::SizeMaxDataRelativePath - 1));
  Bootstrap::SetModPath(longName);
  EXPECT_EQ(std::strlen(Bootstrap::GetModPath()), size_t(Bootstrap::SizeMaxModRelativePath - 1));
  // The kept mod path is a prefix of the input, compared over its first 63 characters.
  EXPECT_EQ(std::strncmp(Bootstrap::GetModPath(), longName, 63), 0);
}

TEST(LaunchContextTest, RecordsAndTheirStaticStorage)
{
  // Declared first so it is destroyed after everything below, including the estrings the records
  // hold.
  Testing::TKovStringScope strings;
  Meta::SingletonManager_Startup();

  // Each new makes the object its class's Instance(); the records do not depend on one another.
  auto* mods = new TLaunchingModData;
  auto* old = new TLaunchingOldGameVersionData;
  auto* check = new TCheckDatapackIntegrity;
  auto* steam = new TSteamIntegration;
  EXPECT_EQ(TLaunchingModData::Instance(), mods);
  EXPECT_EQ(TSteamIntegration::Instance(), steam);
  // One instance per class: the storage is taken while it lives.
  EXPECT_THROW((void)new TLaunchingModData, std::bad_alloc);
  EXPECT_EQ(TLaunchingModData::Instance(), mods);

  mods->AddModToLaunch(estring("m"));
  // Adding the same name twice keeps both entries; the list does not remove duplicates.
  mods->AddModToLaunch(estring("m"));
  ASSERT_EQ(mods->ModList().size(), 2u);
  EXPECT_TRUE(mods->ModList()[1] == "m");
  EXPECT_FALSE(mods->IsNoMod());
  // The no-mod flag is kept apart from the list, which still holds two names when IsNoMod reports
  // true.
  mods->SetNoMod(true);
  EXPECT_TRUE(mods->IsNoMod());

  EXPECT_FALSE(old->IsLaunchingOldGameVersion());
  // Either a save name or a replay name makes this an old-version launch; clearing the save while
  // setting the replay keeps it true.
  old->SetSaveFileName(estring("save"));
  EXPECT_TRUE(old->IsLaunchingOldGameVersion());
  old->SetSaveFileName(estring());
  old->SetReplayFileName(estring("replay"));
  EXPECT_TRUE(old->IsLaunchingOldGameVersion());

  // Without full integrity only the FAT check passes for argument 1; after SetFullIntegrity the
  // other three pass even for argument 0.
  EXPECT_TRUE(check->CheckDatapackFAT(1));
  EXPECT_FALSE(check->CheckMemoryFiles(1) || check->CheckNativeFiles(1) || check->CheckHandleFiles(1));
  check->SetFullIntegrity(true);
  EXPECT_TRUE(check->CheckMemoryFiles(0) && check->CheckNativeFiles(0) && check->CheckHandleFiles(0));

  EXPECT_FALSE(steam->IsRunning() || steam->IsConnectedWithGame());
  steam->SetRunning();
  steam->SetConnect();
  EXPECT_TRUE(steam->IsRunning() && steam->IsConnectedWithGame());

  // Deleting each record clears its Instance(), which the two checks below rely on.
  delete steam;
  delete check;
  delete old;
  delete mods;
  EXPECT_EQ(TLaunchingModData::Instance(), nullptr);
  EXPECT_EQ(TSteamIntegration::Instance(), nullptr);
  // The storage is free again: a new instance starts fresh.
  auto* again = new TLaunchingModData;
  // The reused storage carries nothing over: the earlier object's two mods are gone.
  EXPECT_TRUE(again->ModList().empty());
  delete again;

  // Called only after every record has been deleted.
  Meta::SingletonManager_Cleanup();
}
