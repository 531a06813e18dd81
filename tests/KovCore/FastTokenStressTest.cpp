#include "KovCore/Headers/FastToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/CoreTablesTestScope.h"

using namespace Kovan;
using Kovan::Testing::TCoreTablesScope;

namespace
{
  constexpr int THREADS = 8;
}

// Many threads intern the same texts at once into one universe and read others'
// tokens without a lock: each text gets one index and every reader sees its text.
TEST(FastTokenStressTest, TokensInternedConcurrentlyGetOneIndexPerText)
{
  TCoreTablesScope scope;
  using TToken = TFastTokenOfUniverse<TFastTokenUniverses::UNIT_TAG>;
  constexpr int TEXTS = 3000; // crosses two chunk boundaries
  std::vector<std::atomic<uint32_t>> seen(TEXTS);
  for (auto& s : seen)
    s = 0;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < TEXTS; ++i)
      {
        const int k = (i * 7 + t * 131) % TEXTS;
        const std::string text = "unit" + std::to_string(k);
        const TToken token(text.c_str());
        uint32_t expected = 0;
        if (!seen[k].compare_exchange_strong(expected, token._Data()) && expected != token._Data())
          wrong.fetch_add(1);
        if (!(token == text.c_str()))
          wrong.fetch_add(1);
      }
    });
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TToken::TokenCount(), size_t(TEXTS) + 1);
}
