/*
 * Checks the path component table and the reference-counted trie of path nodes built on it. Text
 * components are interned once, case-sensitively, into growing indices, with ".." fixed at 0.
 * Nodes are shared per path, and each child holds one reference on its parent. Dropping the last
 * reference frees a node and walks up the chain. Each test gets fresh tables from
 * TCoreTablesScope.
 */
#include "KovCore/Headers/PathIndex.h"

#include <gtest/gtest.h>

#include <string>

#include "KovCore/Headers/Exception.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;
using Kovan::Testing::TCoreTablesScope;

namespace
{
  class PathIndexTest : public ::testing::Test
  {
  protected:
    TCoreTablesScope FScope;
    // Declared after FScope, so the table it points to already exists when this member is
    // initialised.
    TPathIndexConversionTable& FTable = *GetPathIndexConversionTable();

    TPathIndex Index(const char* parText) { return TPathIndex{FTable.StringToIndexAddIFN(estring(parText))}; }
    uint32_t Count(const TPathNode* parNode) { return parNode->FRefCount.load(); }
  };
}

TEST_F(PathIndexTest, ComponentsAreInternedOnceAndCaseSensitively)
{
  // A fresh table holds only "..".
  EXPECT_EQ(FTable.Size(), 1u);
  EXPECT_EQ(FTable.DotDot().FIndex, 0u);
  EXPECT_EQ(FTable[TPathIndex{0}], estring(".."));
  EXPECT_EQ(FTable._ConcatenatedIds(), estring("../"));

  const uint32_t a = FTable.StringToIndexAddIFN(estring("a"));
  EXPECT_EQ(a, 1u);
  const char* text = "xaz";
  // A pointer range and a string slice over the same text find the index already given to the
  // estring.
  EXPECT_EQ(FTable.StringToIndexAddIFN(KovPair<const char*, const char*>(text + 1, text + 2)), a);
  const estring around("[a]");
  EXPECT_EQ(FTable.StringToIndexAddIFN(estringslice(around, 1, 2)), a);
  const uint32_t A = FTable.StringToIndexAddIFN(estring("A"));
  EXPECT_NE(A, a);
  EXPECT_EQ(FTable.Size(), 3u);
  // Ids are stored back to back, each followed by '/'.
  EXPECT_EQ(FTable._ConcatenatedIds(), estring("../a/A/"));

  EXPECT_TRUE(FTable.Contains(estring("A")));
  EXPECT_FALSE(FTable.Contains(estring("b")));
  // Index 2 is the last of three entries, so index 3 is unknown.
  EXPECT_TRUE(FTable.Contains(TPathIndex{2}));
  EXPECT_FALSE(FTable.Contains(TPathIndex{3}));
  EXPECT_EQ(FTable[estring("A")], A);
  // Unlike StringToIndexAddIFN, operator[] throws on text it has not seen instead of adding it.
  EXPECT_THROW(FTable[estring("b")], EException);
  EXPECT_EQ(FTable._GetStringSlice(TPathIndex{A}).size(), 1u);

  // A slice of the table's own text interns correctly even when the append moves it.
  std::string longText(300, 'q');
  FTable.StringToIndexAddIFN(estring(longText.c_str()));
  const estring own = FTable._ConcatenatedIds();
  // In "../a/A/", the slice from 3 to 4 is the 'a'.
  const uint32_t again = FTable.StringToIndexAddIFN(estringslice(own, 3, 4)); // "a"
  EXPECT_EQ(again, a);
}

TEST_F(PathIndexTest, SamePathsShareOneNodeAndNodesDieWithTheirLastPath)
{
  TPathNode* root = FTable.RootNode();
  EXPECT_EQ(Count(root), 1u);
  const TPathIndex chain[] = {Index("data"), Index("units"), Index("tank")};

  // A null parent starts the chain at the root.
  TPathNode* leaf1 = FTable.GetOrCreatePathNodeChain(nullptr, chain, 3);
  TPathNode* leaf2 = FTable.GetOrCreatePathNodeChain(nullptr, chain, 3);
  ASSERT_EQ(leaf1, leaf2);
  // Each lookup adds one reference to the shared leaf.
  EXPECT_EQ(Count(leaf1), 2u);
  TPathNode* units = leaf1->FParent;
  TPathNode* data = units->FParent;
  EXPECT_EQ(data->FParent, root);
  EXPECT_EQ(Count(units), 1u); // held by its child only
  EXPECT_EQ(Count(data), 1u);
  // The root is held by the table and by "data".
  EXPECT_EQ(Count(root), 2u);
  // Depth 0 yields no node.
  EXPECT_EQ(FTable.GetOrCreatePathNodeChain(nullptr, chain, 0), nullptr);

  FTable.DecNodeRef(leaf1);
  EXPECT_EQ(Count(leaf2), 1u);
  EXPECT_EQ(units->SonCount(), 1u);
  // Releasing the last leaf reference also frees "units" and "data", since each was held only by
  // its child.
  FTable.DecNodeRef(leaf2);
  // The whole chain went back to the pool; the root stays with the table's reference.
  EXPECT_EQ(root->SonCount(), 0u);
  EXPECT_EQ(Count(root), 1u);
  FTable.DecNodeRef(nullptr);

  // A freed block is reused for the next node.
  TPathNode* again = FTable.GetOrCreatePathNode(nullptr, chain[0]);
  EXPECT_EQ(Count(again), 1u);
  FTable.DecNodeRef(again);
}

TEST_F(PathIndexTest, ChildrenMoveBetweenTheInlineWordAndAMap)
{
  TPathNode* parent = FTable.GetOrCreatePathNode(nullptr, Index("dir"));
  TPathNode* x = FTable.GetOrCreatePathNode(parent, Index("x"));
  // A single child lives in the inline word, which is flagged SONS_ONE_NODE.
  EXPECT_NE(parent->FSonsUnion.Storage & TPathNode::SONS_ONE_NODE, 0u);
  // A second child moves both children into a map.
  TPathNode* y = FTable.GetOrCreatePathNode(parent, Index("y"));
  ASSERT_NE(parent->SonsMapIFP(), nullptr);
  EXPECT_EQ(parent->SonCount(), 2u);
  EXPECT_EQ(parent->FindSon(Index("x")), x);
  EXPECT_EQ(parent->FindSon(Index("y")), y);

  // Six children overflow the map's in-place room; all stay reachable.
  TPathNode* more[4];
  for (int i = 0; i < 4; ++i)
    more[i] = FTable.GetOrCreatePathNode(parent, Index(("m" + std::to_string(i)).c_str()));
  EXPECT_EQ(parent->SonCount(), 6u);
  for (TPathNode* m : more)
    FTable.DecNodeRef(m);
  EXPECT_EQ(parent->SonCount(), 2u);

  FTable.DecNodeRef(y);
  // Once one child remains, it moves back inline and the map is gone.
  EXPECT_EQ(parent->SonsMapIFP(), nullptr);
  EXPECT_EQ(parent->FindSon(Index("x")), x);
  EXPECT_EQ(parent->SonCount(), 1u);
  FTable.DecNodeRef(x);
  EXPECT_EQ(parent->SonCount(), 0u);
  EXPECT_EQ(parent->FindSon(Index("x")), nullptr);
  FTable.DecNodeRef(parent);
}

TEST(PathIndexLifecycleTest, CleanupWithLivePathsFreesEverything)
{
  TCoreTablesScope scope;
  TPathIndexConversionTable& table = *GetPathIndexConversionTable();
  TPathNode* parent = table.GetOrCreatePathNode(nullptr, TPathIndex{table.StringToIndexAddIFN(estring("p"))});
  for (int i = 0; i < 8; ++i) // a children map with a heap block of its own
    table.GetOrCreatePathNode(parent, TPathIndex{table.StringToIndexAddIFN(estring(("c" + std::to_string(i)).c_str()))});
  // Leaving the scope cleans up with all these paths alive; ASan reports any leak.
}
