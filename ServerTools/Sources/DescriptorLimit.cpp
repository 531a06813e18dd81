/*
 * Raises this process's soft open-file limit to its hard limit and reports what happened. Known
 * stays false if getrlimit fails; Before is the old soft limit, Hard is the hard limit, and Soft
 * is the limit now in effect. An infinite limit is reported as UINT64_MAX.
 */
#include "ServerTools/Headers/DescriptorLimit.h"

#include <sys/resource.h>

#include <cstdint>

namespace Kovan
{
  namespace ServerTools
  {
    namespace
    {
      uint64_t ToCount_(rlim_t parValue) { return parValue == RLIM_INFINITY ? UINT64_MAX : uint64_t(parValue); }
    }

    TDescriptorLimit RaiseDescriptorLimit() noexcept
    {
      TDescriptorLimit result;
      rlimit limit = {};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result;
      result.Known = true;
      result.Before = ToCount_(limit.rlim_cur);
      result.Hard = ToCount_(limit.rlim_max);
      if (limit.rlim_cur != limit.rlim_max)
      {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If setrlimit refuses, limit is unchanged and Soft reports the old value.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
          limit = raised;
      }
      result.Soft = ToCount_(limit.rlim_cur);
      return result;
    }
  }
}
