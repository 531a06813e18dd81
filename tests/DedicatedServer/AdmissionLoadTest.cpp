// A full list of pending logins on the real server program: 1000 connections
// that never log in (16 from each of many 127/8 addresses, as many as one
// address may hold) are held while an admitted player's commands keep being
// answered, and the 1001st is refused with PendingClientListFull. Prints the
// player's command round trip without and with the load (median of a few).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport/ServerWithPeers.h"

using namespace std::chrono_literals;

namespace
{
  constexpr int PENDING_ = 1000;
  constexpr int ROUND_TRIPS_ = 15;

  class AdmissionLoadTest : public Kovan::Testing::ServerWithPeersTest
  {
  protected:
    // Median microseconds from a player's command to the change it brings back.
    double MedianRoundTripUs()
    {
      std::vector<double> times;
      for (int i = 0; i < ROUND_TRIPS_; ++i)
      {
        // Each command changes the value, so each brings a change back.
        const std::string value = std::to_string(++FToggles % 2);
        const auto begin = std::chrono::steady_clock::now();
        Command("a", "setpvar 101 PlayerReady " + value);
        if (Until({"\"key\": \"PlayerReady\", \"name\": \"a\"", "\"value\": \"" + value + "\""}, 30s).empty())
          return -1;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
      }
      std::sort(times.begin(), times.end());
      return times[times.size() / 2];
    }
    int FToggles = 0;
  };
}

TEST_F(AdmissionLoadTest, ThousandPendingLoginsWhileAPlayerPlays)
{
  // This process and the server (which inherits the limit) each hold a descriptor per connection.
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096)
  {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, rlim_t(PENDING_ + 200)) << "the descriptor limit is too low for this test";
  ASSERT_NO_FATAL_FAILURE(Start("", "login=600000"));
  Join("a", 101);
  Command("a", "setpvar 101 PlayerReady 0");  // the first toggle then changes the value
  Until({"\"key\": \"PlayerReady\", \"name\": \"a\"", "\"value\": \"0\""});
  const double idle = MedianRoundTripUs();

  std::vector<int> sockets;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(FServerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < PENDING_; ++i)
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010001u | (uint32_t(i / 16) << 8));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << i;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << i;
    sockets.push_back(fd);
  }
  // Every connection accepted (reading the log also keeps the server's output flowing).
  int accepted = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (accepted < PENDING_ && std::chrono::steady_clock::now() < deadline)
    if (FServer->ReadLine(line, 1s) && line.find("New client trying to connect from IP ") != std::string::npos)
      ++accepted;
  ASSERT_EQ(accepted, PENDING_);

  Connect("extra");
  EXPECT_EQ(Rejection("extra"), "6");
  const double loaded = MedianRoundTripUs();
  EXPECT_GT(idle, 0);
  EXPECT_GT(loaded, 0);
  std::printf("player command round trip, median of %d: %.0f us idle, %.0f us with %d pending logins\n", ROUND_TRIPS_, idle, loaded, PENDING_);
  RecordProperty("round_trip_idle_us", std::to_string(int(idle)));
  RecordProperty("round_trip_loaded_us", std::to_string(int(loaded)));
  QuitCleanly();
  for (int fd : sockets)
    close(fd);
}
