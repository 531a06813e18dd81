#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/FileSystemPath.h"
#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;

// Threads parse, share, join, compare, print and drop names over the same
// components at once: the nodes they share die and are re-created while the others
// read their texts, and every printed text must stay exact.
TEST(FileSystemPathStressTest, SharedNamesAcrossThreads)
{
  Testing::TCoreTablesScope tables;
  const TFileName shared("M:shared/dir/file.tga");
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 400;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i)
      {
        const std::string leaf = "n" + std::to_string((i + t) % 13) + ".TGA";
        const std::string text = "M:shared/dir/" + leaf;
        const TFileName name(estring(text.c_str()));
        TFileName copy = name;
        const TDirectoryName directory = copy.JustDirectory();
        const TFileName joined = directory + TFileName(estring(leaf.c_str()));
        if (!(joined == name) || !directory.ContainsFile(shared))
          mismatches.fetch_add(1);
        const std::string expected = "M:/shared/dir/n" + std::to_string((i + t) % 13) + ".tga";
        if (std::string(joined.ToString().c_str()) != expected)
          mismatches.fetch_add(1);
        TPath climbing = directory;
        climbing.Concatenate(TPath(estringslice(estring("../x")), *sPathIndexConversionTable));
        if (std::string(climbing.ToString().c_str()) != "shared/x")
          mismatches.fetch_add(1);
        copy = shared;
        if (copy.Hash() != shared.Hash() || (i % 2 == 0 && name < shared && shared < name))
          mismatches.fetch_add(1);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
