#include "KovCore/Headers/KovString.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;
using Kovan::Testing::TKovStringScope;

namespace
{
  constexpr int THREADS = 8;
  constexpr int ITERATIONS = 100000;

  // Handles passed from one thread to another, so bodies die on other threads than
  // the ones that made them.
  class TMailbox
  {
  public:
    estring Exchange(size_t parSlot, const estring& parIn)
    {
      std::lock_guard<std::mutex> lock(FMutex);
      estring out = FSlots[parSlot % FSlots.size()];
      FSlots[parSlot % FSlots.size()] = parIn;
      return out;
    }
    void Clear()
    {
      for (estring& s : FSlots)
        s.clear();
    }

  private:
    std::mutex FMutex;
    std::array<estring, 16> FSlots;
  };
}

// Eight threads copy, hash, compare, change and release strings that share bodies and
// character buffers; every count must come back exact and every hash must match its text.
TEST(KovStringStressTest, SharedStringsAcrossThreads)
{
  TKovStringScope scope;
  std::vector<estring> shared;
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i)
  {
    // Short texts live inside their body, long ones in a shared buffer.
    std::string text = "s" + std::to_string(i);
    if (i % 2 == 1)
      text += " with enough characters to need a buffer of its own";
    texts.push_back(text);
    shared.emplace_back(text);
  }
  shared[3].chars(0); // one whose copies must copy the characters
  const size_t sharedBodies = TKovStringScope::UsedBodies<char>();
  ASSERT_EQ(sharedBodies, shared.size());

  TMailbox mailbox;
  std::atomic<int> failures{0};
  auto worker = [&](int parThread)
  {
    std::array<estring, 32> keep;
    uint32_t seed = 0x9E3779B9u * uint32_t(parThread + 1);
    for (int i = 0; i < ITERATIONS; ++i)
    {
      seed = seed * 1664525u + 1013904223u;
      const size_t pick = (seed >> 8) % shared.size();
      estring local = shared[pick];
      const size_t expected = HashStringCaseSensitive(texts[pick].c_str());
      if (local.Hash() != expected || !(local == shared[pick]) || local.HashCaseInsensitive() != HashStringCaseInsensitive(texts[pick].c_str()))
        failures.fetch_add(1, std::memory_order_relaxed);
      switch ((seed >> 20) % 6)
      {
        case 0:
          local.UniqueString(); // a second body over the same characters
          if (!(local == shared[pick]))
            failures.fetch_add(1, std::memory_order_relaxed);
          break;
        case 1:
          local += '!'; // a private copy; the shared string keeps its text
          if (local.size() != texts[pick].size() + 1 || local.Hash() != HashStringCaseSensitive((texts[pick] + "!").c_str()))
            failures.fetch_add(1, std::memory_order_relaxed);
          break;
        case 2:
        {
          char buffer[32];
          std::snprintf(buffer, sizeof(buffer), "t%d-%d", parThread, i);
          local = estring(buffer);
          break;
        }
        case 3:
          local = mailbox.Exchange(seed >> 12, local);
          break;
        default:
          break;
      }
      keep[(seed >> 4) % keep.size()] = local;
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back(worker, t);
  for (std::thread& t : threads)
    t.join();
  mailbox.Clear();

  EXPECT_EQ(failures.load(), 0);
  for (size_t i = 0; i < shared.size(); ++i)
  {
    EXPECT_EQ(shared[i]._RefCount(), 1u) << i;
    EXPECT_EQ(shared[i], texts[i].c_str());
  }
  EXPECT_EQ(TKovStringScope::UsedBodies<char>(), sharedBodies);
  shared.clear();
  EXPECT_EQ(TKovStringScope::UsedBodies<char>(), 0u);
}
