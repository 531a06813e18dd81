#include "KovCore/Headers/PathIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/FastToken.h"
#include "KovCore/Headers/FileExtension.h"
#include "TestSupport/CoreTablesTestScope.h"
#include "TestSupport/ThreadBlocked.h"

using namespace Kovan;
using Kovan::Testing::TCoreTablesScope;

namespace
{
  constexpr int THREADS = 8;
}

TEST(PathIndexStressTest, ALookupThatMeetsADyingNodeWaitsAndGetsAFreshOne)
{
  TCoreTablesScope scope;
  TPathIndexConversionTable& table = *GetPathIndexConversionTable();
  auto Count = [](const TPathNode* parNode) { return parNode->FRefCount.load(); };
  const TPathIndex old{table.StringToIndexAddIFN(estring("old"))};
  TPathNode* dying = table.GetOrCreatePathNode(nullptr, old);
  std::atomic<TPathNode*> got{nullptr};

  table.GetMutex().Enter();
  // The finder queues on the lock first; then the releaser takes the count to zero and
  // queues behind it to unlink the node. The lock wakes its waiters in order, so the
  // finder meets the dying node and must wait for the releaser.
  std::atomic<pid_t> finderId{0}, releaserId{0};
  std::thread finder([&] {
    finderId = Kovan::Testing::CurrentThreadId();
    got = table.GetOrCreatePathNode(nullptr, old);
  });
  while (finderId.load() == 0)
    std::this_thread::yield();
  EXPECT_TRUE(Kovan::Testing::WaitUntilBlocked(finderId.load()));
  std::thread releaser([&] {
    releaserId = Kovan::Testing::CurrentThreadId();
    table.DecNodeRef(dying);
  });
  while (dying->FRefCount.load() != 0 || releaserId.load() == 0)
    std::this_thread::yield();
  EXPECT_TRUE(Kovan::Testing::WaitUntilBlocked(releaserId.load()));
  EXPECT_EQ(got.load(), nullptr); // both wait for the lock
  table.GetMutex().Leave();
  releaser.join();
  finder.join();
  EXPECT_GE(table._DyingNodeRetryCount(), 1u);

  // The finder never took a reference from zero: it got a node with exactly its own
  // reference, linked once under the index.
  TPathNode* fresh = got.load();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Count(fresh), 1u);
  EXPECT_EQ(table.RootNode()->FindSon(old), fresh);
  EXPECT_EQ(table.RootNode()->SonCount(), 1u);
  EXPECT_EQ(Count(table.RootNode()), 2u);
  table.DecNodeRef(fresh);
  EXPECT_EQ(Count(table.RootNode()), 1u);
}

// Eight threads build and drop the same few short paths as fast as they can, so a
// lookup often meets a node whose last reference is being released on another
// thread. Every node handed out must be linked, carry the caller's reference and sit
// under the right parent; when all paths are gone the trie is empty again.
TEST(PathIndexStressTest, NodesDieAndAreRecreatedUnderContention)
{
  TCoreTablesScope scope;
  TPathIndexConversionTable& table = *GetPathIndexConversionTable();
  TPathIndex components[4];
  for (int i = 0; i < 4; ++i)
    components[i] = TPathIndex{table.StringToIndexAddIFN(estring(("c" + std::to_string(i)).c_str()))};

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      uint32_t seed = 12345u + uint32_t(t);
      for (int i = 0; i < 20000; ++i)
      {
        seed = seed * 1103515245u + 12345u;
        const TPathIndex chain[2] = {components[(seed >> 8) & 1], components[2 + ((seed >> 9) & 1)]};
        const size_t depth = 1 + ((seed >> 10) & 1);
        TPathNode* leaf = table.GetOrCreatePathNodeChain(nullptr, chain, depth);
        if (leaf->FRefCount.load() == 0 || leaf->FPathIndex != chain[depth - 1] ||
            (depth == 2 && leaf->FParent->FPathIndex != chain[0]) || (depth == 1 && leaf->FParent != table.RootNode()))
          failures.fetch_add(1);
        table.DecNodeRef(leaf);
      }
    });
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  std::printf("lookups that waited for a dying node: %zu\n", table._DyingNodeRetryCount());
  EXPECT_EQ(table.RootNode()->SonCount(), 0u);
  EXPECT_EQ(table.RootNode()->FRefCount.load(), 1u);
}

// Threads that hold the path table's lock take the extension dictionary's lock
// inside it, while others use extensions and tokens alone: the extension side never
// takes the path table's lock, and a token universe takes no other lock, so no
// thread can wait on another in a cycle.
TEST(PathIndexStressTest, ThePathLockIsTakenBeforeTheExtensionLockNeverAfter)
{
  TCoreTablesScope scope;
  TPathIndexConversionTable& table = *GetPathIndexConversionTable();
  const char* const exts[] = {"tga", "TGA", "png", "Png", "dds", "ini"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i)
      {
        const char* ext = exts[(i + t) % 6];
        if (t % 2 == 0)
        {
          // A file name comparing its extension while it reads its components.
          TCriticalSectionScopeLock pathLock(table.GetMutex());
          table.StringToIndexAddIFN(estring(ext));
          if (!(TFileExtension(estring(ext)) == ext))
            wrong.fetch_add(1);
        }
        else
        {
          const TFileExtension e{estring(ext)};
          if (!e.Matches(TFileExtension(estring(ext))) || !(e == ext))
            wrong.fetch_add(1);
          const TMountingPoint mp(ext);
          if (!(mp == ext))
            wrong.fetch_add(1);
        }
      }
    });
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TFileExtension(estring("TGA")).ToString(), TFileExtension(estring("tga")).ToString());
}
