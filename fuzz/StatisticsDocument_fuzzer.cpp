// The statistics database's replies, read as JSON: a statistics document and a
// leaderboard view's rows. The first byte picks the reader and the HTTP status
// class, the rest is the body the database sent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ServerTools/Headers/DbRequestStatistics.h"
#include "fuzz/FuzzStartupQuietNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  using namespace Kovan::Network;
  if (parSize == 0)
    return 0;
  const uint8_t selector = parData[0];
  // The body arrives as a C string: the HTTP layer ends what it received with a NUL.
  const std::string body(reinterpret_cast<const char*>(parData + 1), parSize - 1);
  const int status = (selector & 2) != 0 ? 404 : 200;
  if ((selector & 1) == 0)
  {
    TDbRequestGetStatistics request(estring(), 25, 1234, TDbStatisticsCategory::UserStat);
    request.InterpretRequestResult(status, body.c_str());
    for (const auto& entry : request.GetStats())
      (void)entry.second.size();
  }
  else
  {
    TDbRequestGetLeaderboard request(estring("http://127.0.0.1:1/stats/"), estring("score"), 10, (selector & 4) != 0);
    request.InterpretRequestResult(status, body.c_str());
    (void)request.GetOffset();
    (void)request.GetTotalRowCount();
  }
  return 0;
}
