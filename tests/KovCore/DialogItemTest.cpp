/*
 * Checks that copying a dialog item keeps its whole tree of children and grandchildren, its
 * position and its file name, and that the copy shares its message text with the source.
 */
#include <gtest/gtest.h>

#include "KovCore/Headers/DialogItem.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);
}

TEST(DialogItemTest, CopiesShareTextsAndSurviveTheVectorsGrowth)
{
  TDialogItem root(L"root", TFileName("data:maps/a.map"), 3, 7);
  for (int i = 0; i < 40; ++i)
  {
    TDialogItem child(L"child", TFileName("data:maps/b.map"), i, i + 1);
    child.FChildren.push_back(TDialogItem(L"grandchild", TFileName(), i, 0));
    // Forty pushes make the children vector reallocate more than once, so the stored children have
    // been moved before the root is copied.
    root.FChildren.push_back(child);
  }
  const TDialogItem copy(root);
  // The pointers are compared, not the texts, so this passes only if the copy shares the message
  // body with the source.
  EXPECT_EQ(copy.FMessage.c_str(), root.FMessage.c_str());
  EXPECT_EQ(copy.FLine, 3);
  EXPECT_EQ(copy.FColumn, 7);
  ASSERT_EQ(copy.FChildren.size(), 40u);
  for (size_t i = 0; i < copy.FChildren.size(); ++i)
  {
    EXPECT_EQ(copy.FChildren[i].FLine, int(i));
    ASSERT_EQ(copy.FChildren[i].FChildren.size(), 1u);
    EXPECT_EQ(std::wstring(copy.FChildren[i].FChildren[0].FMessage.c_str()), L"grandchild");
  }
  EXPECT_TRUE(copy.FFileName == root.FFileName);
}
