/*
 * Stresses the TReplayManager singleton from several threads. Four producers each append 400
 * pieces of 16 identical bytes, one letter per thread, while another thread keeps taking and
 * dropping replay readers. After all joins the replay is closed and must hold 4 × 400 × 16 = 25600
 * bytes, with each 16-byte slice a single letter and each letter present 400 times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "KovNetworkBase/Headers/ReplayManager.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Full);
}

// Producers on several threads append under the manager's lock while others take
// and drop readers: every piece lands whole, none is lost.
TEST(ReplayManagerStressTest, ConcurrentAppendsLandWhole)
{
  // The singleton must exist before any thread calls Instance().
  TReplayManager::CreateSingleton();
  constexpr int THREADS = 4;
  constexpr int PIECES = 400;
  constexpr size_t PIECE = 16;
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      char piece[PIECE];
      std::memset(piece, 'a' + t, sizeof piece);
      for (int i = 0; i < PIECES; ++i)
        TReplayManager::Instance()->AddReplayData(piece, sizeof piece);
    });
  // Readers are taken until every producer has joined, so taking them overlaps the appends.
  std::thread readers([&] {
    while (producing.load())
    {
      std::unique_ptr<SaveFileReader> reader(TReplayManager::Instance()->GetReplayReader());
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads)
    thread.join();
  producing = false;
  readers.join();

  TReplayManager::Instance()->CloseReplay();
  TAbstractMemoryStream* data = TReplayManager::Instance()->GetReplayData();
  ASSERT_EQ(data->Size(), THREADS * PIECES * PIECE);
  int counts[THREADS] = {};
  // Every append is 16 bytes, so pieces start at multiples of 16; a split piece shows as mixed
  // letters within one slice.
  for (size_t at = 0; at < data->Size(); at += PIECE)
  {
    const uint8_t first = data->Pointer()[at];
    for (size_t i = 1; i < PIECE; ++i)
      ASSERT_EQ(data->Pointer()[at + i], first) << "a piece was split at " << at;
    // first - 'a' turns the letter back into its thread index, 0 to 3.
    ++counts[first - 'a'];
  }
  for (int count : counts)
    EXPECT_EQ(count, PIECES);
  TReplayManager::DestroySingleton();
}
