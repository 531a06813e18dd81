// The console's wrong-password guard with its clock moved by hand: the count
// per source, lock-outs that no flood of other sources washes away, attacks
// cycled over more sources than the book holds, how long a network's mark
// lasts, and administrators with clean addresses kept in throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ServerTools/Headers/RConAuthGuard.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;
using namespace Kovan::ServerTools;

namespace
{
  [[maybe_unused]] auto* gCore = Kovan::Testing::AddCoreTestEnvironment(Kovan::Testing::ECoreTestLevel::Strings);

  sockaddr_storage Peer(const char* parAddress)
  {
    sockaddr_storage peer{};
    if (std::string(parAddress).find(':') == std::string::npos)
    {
      auto& in = reinterpret_cast<sockaddr_in&>(peer);
      in.sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, parAddress, &in.sin_addr), 1) << parAddress;
    }
    else
    {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
      in6.sin6_family = AF_INET6;
      EXPECT_EQ(inet_pton(AF_INET6, parAddress, &in6.sin6_addr), 1) << parAddress;
    }
    return peer;
  }

  THighPerformanceCounter At(double parSeconds) { return THighPerformanceCounter(uint64_t(parSeconds * 1e9)); }
  TRConSource SourceOf(const char* parAddress) { return RConSourceOf(Peer(parAddress)); }

  // The sources of an attacker, by index.
  struct TLayout
  {
    const char* Name;
    std::function<TRConSource(uint32_t)> Source;
  };
  TRConSource IPv4(uint32_t parAddress)
  {
    sockaddr_storage peer{};
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(parAddress);
    return RConSourceOf(peer);
  }
  const TLayout LAYOUTS[] = {
    {"/64s of one IPv6 /48",
     [](uint32_t i) {
       sockaddr_storage peer{};
       auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
       in6.sin6_family = AF_INET6;
       const uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x66};
       std::memcpy(in6.sin6_addr.s6_addr, prefix, sizeof prefix);
       in6.sin6_addr.s6_addr[6] = uint8_t(i >> 8);
       in6.sin6_addr.s6_addr[7] = uint8_t(i);
       in6.sin6_addr.s6_addr[15] = 1;
       return RConSourceOf(peer);
     }},
    {"IPv4 addresses, 100 to a /24", [](uint32_t i) { return IPv4(0x0A000000u + (i / 100) * 256 + i % 100); }},
    {"IPv4 addresses, each in a /24 of its own", [](uint32_t i) { return IPv4(0x0B000001u + i * 256); }},
  };
  // Networks no attacker above uses.
  const char* const ADMINISTRATORS[] = {"192.0.2.1", "2001:db8:ffff::1"};

  TRConGuardSettings SmallBooks()
  {
    TRConGuardSettings settings;
    settings.MaxGuardedSources = 100;
    settings.MaxGuardedNetworks = 50;
    return settings;
  }
}

// Wrong passwords add up per source, whichever of its addresses sent them; the
// right one is then refused from every address of that source while it waits,
// and taken from any other.
TEST(RConAuthGuardTest, WrongPasswordsAddUpPerSource)
{
  struct TCase
  {
    std::vector<const char*> Wrong;  // one wrong password from each, in turn
    const char* Right;
    bool Refused;
  };
  const TCase cases[] = {
    {{"2001:db8:5::1", "2001:db8:5::2"}, "2001:db8:5::3", true},
    {{"2001:db8:5::1", "2001:db8:5::2"}, "2001:db8:5:0:ffff:ffff:ffff:ffff", true},
    {{"2001:db8:5::1", "2001:db8:5::2"}, "2001:db8:5:1::3", false},  // another /64
    {{"2001:db8:5::1", "2001:db8:5:1::2"}, "2001:db8:5::3", false},  // one failure in each /64
    {{"::ffff:127.0.0.2", "127.0.0.2"}, "127.0.0.2", true},          // as a dual-stack listener sees an IPv4 peer
    {{"127.0.0.2", "::ffff:127.0.0.2"}, "::ffff:127.0.0.2", true},
    {{"127.0.0.2", "127.0.0.2"}, "127.0.0.3", false},
    {{"127.0.0.2", "127.0.0.3"}, "127.0.0.2", false},
    {{"::1", "::2"}, "::3", true},
    {{"1.2.3.4", "1.2.3.4"}, "102:304::", false},  // the same leading bytes, another family
  };
  for (const char* slowedOrLocked : {"slowed", "locked"})
    for (const TCase& c : cases)
    {
      TRConGuardSettings settings;
      const bool locked = std::string(slowedOrLocked) == "locked";
      settings.FreeFailures = locked ? 100 : 2;
      settings.SlowdownSeconds = 30;
      settings.LockoutFailures = locked ? 2 : 100;
      settings.LockoutSeconds = 600;
      TRConAuthGuard guard(settings);
      double now = 1000;
      for (const char* address : c.Wrong)
      {
        ASSERT_TRUE(guard.MayTry(SourceOf(address), At(now))) << address;
        guard.RecordFailure(SourceOf(address), At(now));
        now += 1;
      }
      const std::string what = std::string(slowedOrLocked) + " " + c.Wrong[0] + " " + c.Wrong[1] + " -> " + c.Right;
      EXPECT_EQ(guard.MayTry(SourceOf(c.Right), At(now)), !c.Refused) << what;
      // Only a lock-out also closes the door to new connections.
      EXPECT_EQ(guard.IsLockedOut(SourceOf(c.Right), At(now)), locked && c.Refused) << what;
      // The wait, or the lock-out, ends.
      EXPECT_TRUE(guard.MayTry(SourceOf(c.Right), At(now + (locked ? 600 : 60)))) << what;
      // The right password clears its source's book only.
      guard.RecordSuccess(SourceOf(c.Right));
      EXPECT_TRUE(guard.MayTry(SourceOf(c.Right), At(now))) << what;
    }
}

// A source locked out stays refused however many other sources then fail once,
// from one network or from many, at the bound of the book or ten times past it:
// the books keep their bounds by charging what they cannot hold to coarser
// records, never by forgetting a penalty. Clean administrators stay allowed,
// and once the lock-out is over everything is forgotten.
TEST(RConAuthGuardTest, ALockOutOutlivesAnyFloodOfOtherSources)
{
  const TRConGuardSettings settings = SmallBooks();
  for (const TLayout& layout : LAYOUTS)
    for (const uint32_t flood : {uint32_t(settings.MaxGuardedSources), uint32_t(10 * settings.MaxGuardedSources)})
    {
      const std::string what = std::to_string(flood) + " " + layout.Name;
      TRConAuthGuard guard(settings);
      const TRConSource locked = SourceOf("203.0.113.9");
      double now = 1000;
      bool lockedOut = false;
      for (uint32_t i = 0; i < settings.LockoutFailures; ++i)
      {
        while (!guard.MayTry(locked, At(now)))
          now += 1;
        lockedOut = guard.RecordFailure(locked, At(now)).Source;
      }
      ASSERT_TRUE(lockedOut) << what;
      const double lockedAt = now;

      size_t mostSources = 0, mostNetworks = 0;
      for (uint32_t i = 0; i < flood; ++i)
      {
        now += 1e-3;
        if (guard.MayTry(layout.Source(i), At(now)))
          guard.RecordFailure(layout.Source(i), At(now));
        mostSources = std::max(mostSources, guard.GetTrackedCount());
        mostNetworks = std::max(mostNetworks, guard.GetTrackedNetworkCount());
      }
      EXPECT_TRUE(guard.IsLockedOut(locked, At(now))) << what;
      EXPECT_FALSE(guard.MayTry(locked, At(now))) << what;
      EXPECT_LE(mostSources, settings.MaxGuardedSources) << what;
      EXPECT_LE(mostNetworks, settings.MaxGuardedNetworks) << what;
      for (const char* administrator : ADMINISTRATORS)
      {
        EXPECT_FALSE(guard.IsLockedOut(SourceOf(administrator), At(now))) << what << " " << administrator;
        EXPECT_TRUE(guard.MayTry(SourceOf(administrator), At(now))) << what << " " << administrator;
      }

      // Past every penalty, the next failure forgets all that went before.
      now = lockedAt + settings.LockoutSeconds + 2;
      EXPECT_TRUE(guard.MayTry(locked, At(now))) << what;
      guard.RecordFailure(SourceOf("198.51.100.1"), At(now));
      EXPECT_EQ(guard.GetTrackedCount(), 1u) << what;
      EXPECT_EQ(guard.GetTrackedNetworkCount(), 0u) << what;
    }
}

// An attacker cycling over more sources than the book holds, one try every
// 10 ms for 20 minutes, as fast as the guard lets it: its failures reach a
// network's or the shared lock-out, so only a few of its tries are looked at,
// while an administrator with a clean address is let in all along.
TEST(RConAuthGuardTest, AttacksCycledOverMoreSourcesThanTheBookHoldsReachLockOuts)
{
  const TRConGuardSettings settings = SmallBooks();
  struct TCase
  {
    const TLayout& Layout;
    uint32_t Sources;
    bool NetworkLockOut;  // else the shared one
  };
  const TCase cases[] = {
    {LAYOUTS[0], 110, true},
    {LAYOUTS[0], 1000, true},
    {LAYOUTS[1], 1000, true},
    {LAYOUTS[2], 110, true},
    {LAYOUTS[2], 1000, false},
  };
  for (const TCase& c : cases)
  {
    const std::string what = std::to_string(c.Sources) + " " + c.Layout.Name;
    TRConAuthGuard guard(settings);
    const uint32_t tries = 120000;
    uint32_t judged = 0;
    bool networkLockOut = false, sharedLockOut = false, administratorsRefused = false;
    size_t mostSources = 0, mostNetworks = 0;
    for (uint32_t i = 0; i < tries; ++i)
    {
      const THighPerformanceCounter now = At(1000 + i * 1e-2);
      const TRConSource source = c.Layout.Source(i % c.Sources);
      if (guard.MayTry(source, now))
      {
        ++judged;
        const TRConLockouts lockouts = guard.RecordFailure(source, now);
        networkLockOut |= lockouts.Network;
        sharedLockOut |= lockouts.Shared;
      }
      mostSources = std::max(mostSources, guard.GetTrackedCount());
      mostNetworks = std::max(mostNetworks, guard.GetTrackedNetworkCount());
      if (i % 1000 == 0)
        for (const char* administrator : ADMINISTRATORS)
          administratorsRefused |= !guard.MayTry(SourceOf(administrator), now);
    }
    EXPECT_TRUE(c.NetworkLockOut ? networkLockOut : sharedLockOut) << what;
    if (c.NetworkLockOut)
    {
      EXPECT_FALSE(sharedLockOut) << what;  // one network, or few: their own records hold them
    }
    // The old book looked at every one of them.
    EXPECT_LT(judged, tries / 20) << what;
    EXPECT_LE(mostSources, settings.MaxGuardedSources) << what;
    EXPECT_LE(mostNetworks, settings.MaxGuardedNetworks) << what;
    EXPECT_FALSE(administratorsRefused) << what;
  }
}

// A network charged to the shared record is refused while that record is in a
// wait or locked out, whichever networks put it there. Its mark lasts one to
// two MarkSeconds, by the generation it is in: past that, the record locked out
// again by other networks refuses them, not it.
TEST(RConAuthGuardTest, ANetworksMarkEndsAfterOneToTwoOfItsLifetimes)
{
  TRConGuardSettings settings;
  settings.MaxGuardedSources = 1;
  settings.MaxGuardedNetworks = 1;
  const double life = settings.MarkSeconds;
  struct TCase
  {
    const char* What;
    std::vector<double> LockedAgain;  // seconds after the mark at which other networks lock the shared record out
    bool Refused;
  };
  const TCase cases[] = {
    {"in its first generation", {life / 2}, true},
    {"its generation kept beside the next one", {life + 1}, true},
    {"just short of two lifetimes", {2 * life - 1}, true},
    {"past two lifetimes", {2 * life + 1}, false},
    {"a second rotation meanwhile, its generation still young enough", {life + 1, 1.5 * life}, true},
    {"its generation reused by the second rotation", {life + 1, 2 * life + 2}, false},
  };
  const TRConSource marked = SourceOf("198.51.100.7");
  const TRConSource administrator = SourceOf(ADMINISTRATORS[0]);
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.What);
    TRConAuthGuard guard(settings);
    uint32_t fresh = 0;
    // Failures from networks never seen, each in a /24 of its own, until the
    // shared record locks out: the first two fill the one-record books (the
    // older records are forgotten by then), the others are charged to the
    // shared record and marked, the marked network first of them when it is in.
    auto lockSharedOut = [&](double parAt, bool parWithMarked) {
      TRConSource last;
      for (uint32_t i = 0; i < 100; ++i)
      {
        last = parWithMarked && i == 2 ? marked : IPv4(0x0C000001u + 256 * fresh++);
        if (guard.RecordFailure(last, At(parAt + i * 1e-3)).Shared)
          return last;
      }
      ADD_FAILURE() << "the shared record never locked out";
      return last;
    };

    const double markedAt = 1000;
    lockSharedOut(markedAt, true);
    double now = markedAt + 1;
    ASSERT_FALSE(guard.MayTry(marked, At(now)));
    ASSERT_TRUE(guard.IsLockedOut(marked, At(now)));
    for (const double after : c.LockedAgain)
    {
      const TRConSource last = lockSharedOut(markedAt + after, false);
      now = markedAt + after + 0.1;
      EXPECT_FALSE(guard.MayTry(last, At(now))) << after << " s: a network marked now";
      EXPECT_TRUE(guard.MayTry(administrator, At(now))) << after << " s";
    }
    EXPECT_EQ(guard.MayTry(marked, At(now)), !c.Refused);
    EXPECT_EQ(guard.IsLockedOut(marked, At(now)), c.Refused);
  }
}

// Networks are IPv4 /24s and IPv6 /48s; log lines name them.
TEST(RConAuthGuardTest, NetworksAreIPv4Slash24sAndIPv6Slash48s)
{
  struct TCase
  {
    const char* A;
    const char* B;
    bool Same;
    const char* Text;  // of A's network
  };
  const TCase cases[] = {
    {"10.1.2.3", "10.1.2.250", true, "10.1.2.0/24"},
    {"10.1.2.3", "10.1.3.3", false, "10.1.2.0/24"},
    {"::ffff:10.1.2.3", "10.1.2.9", true, "10.1.2.0/24"},
    {"2001:db8:5:1::1", "2001:db8:5:ffff::1", true, "2001:db8:5::/48"},
    {"2001:db8:5:1::1", "2001:db8:6:1::1", false, "2001:db8:5::/48"},
    {"10.1.2.3", "a01:203::", false, "10.1.2.0/24"},
  };
  for (const TCase& c : cases)
  {
    const TRConSource a = RConNetworkOf(SourceOf(c.A));
    EXPECT_EQ(a == RConNetworkOf(SourceOf(c.B)), c.Same) << c.A << " " << c.B;
    EXPECT_STREQ(FormatRConNetwork(a).c_str(), c.Text) << c.A;
  }
}
