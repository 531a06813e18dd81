/*
 * Checks how dialog items become report text. FillStack writes one line per item, puts a file
 * position before the message when the item has a file, indents children four spaces per level and
 * writes no line for a child that repeats its parent. ReportText caps the text at 150 items while
 * the dialog itself keeps every item.
 */
#include <gtest/gtest.h>

#include <string>

#include "KovCore/Headers/ActionableDialogBox.h"
#include "TestSupport/CoreStartupEnvironment.h"

using namespace Kovan;

namespace
{
  // Registered during static initialization, so the core startup environment is in place before
  // any test runs.
  const ::testing::Environment* const gEnvironment_ = Testing::AddCoreStartupEnvironment();

  std::wstring Text(const TDialogItem& parItem)
  {
    TActionDialog::stream_type stream;
    TActionDialog::FillStack(parItem, stream, ewstring(), nullptr);
    return std::wstring(stream.str().c_str());
  }

  TEST(ActionableDialogBoxTest, ItemsAndTheirChildrenOneLevelDeeperEach)
  {
    TDialogItem root(L"bad unit", TFileName("data:units/tank.kdf"), 12, 4);
    // Repeats its parent entirely: no line, but its own child is written one level deeper.
    TDialogItem same(L"bad unit", TFileName("DATA:Units/TANK.kdf"), 12, 4);
    same.AddChild(L"deep detail", TFileName(), 0, 0);
    root.FChildren.push_back(same);
    // Same message, another line: position and an empty message.
    root.AddChild(L"bad unit", TFileName("data:units/tank.kdf"), 13, 1);
    root.AddChild(L"other", TFileName(), 0, 0);

    // deep detail gets eight spaces because its parent, though not written, still counts as one
    // level.
    EXPECT_EQ(Text(root), L"@file:data:/units/tank.kdf@(12:4) bad unit\n"
                          L"        deep detail\n"
                          L"    @file:data:/units/tank.kdf@(13:1) \n"
                          L"    other\n");
    // With no file there is no position prefix, even with a line and column given.
    EXPECT_EQ(Text(TDialogItem(L"no file", TFileName(), 3, 3)), L"no file\n");
  }

  TEST(ActionableDialogBoxTest, AReportWritesAtMostOneHundredFiftyItems)
  {
    TActionDialog dialog(L"not part of the text");
    for (int i = 0; i < 151; ++i)
      dialog.AddItem(TDialogItem(ewstring(std::to_wstring(i).c_str()), TFileName(), i, 0));
    const std::wstring text(dialog.ReportText().c_str());
    std::wstring expected;
    for (int i = 0; i < 150; ++i)
      expected += std::to_wstring(i) + L"\n";
    // 151 items give 150 lines and a trailer counting the 1 left out; the title passed to the
    // constructor is not part of the text.
    expected += L"Too many errors to log them all : 1 not logged";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(dialog.Show(), 0);
    EXPECT_EQ(dialog.Items().size(), 151u);
  }
}
