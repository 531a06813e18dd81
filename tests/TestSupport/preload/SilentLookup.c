/* Preloaded into a server under test: getaddrinfo of a name ending in
 * KOV_SILENT_LOOKUP_SUFFIX (".silent.test" by default) waits
 * KOV_SILENT_LOOKUP_SECONDS (30 by default) and then fails as a lookup does
 * when no name server answers. Every other name goes to the system's resolver.
 * Each silent lookup's start is appended to KOV_SILENT_LOOKUP_LOG when set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*TGetAddrInfo_)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int IsSilent_(const char* parNode)
{
  const char* suffix = getenv("KOV_SILENT_LOOKUP_SUFFIX");
  if (suffix == NULL || suffix[0] == '\0')
    suffix = ".silent.test";
  if (parNode == NULL)
    return 0;
  const size_t nodeLength = strlen(parNode);
  const size_t suffixLength = strlen(suffix);
  return nodeLength >= suffixLength && strcmp(parNode + nodeLength - suffixLength, suffix) == 0;
}

int getaddrinfo(const char* parNode, const char* parService, const struct addrinfo* parHints, struct addrinfo** outResults)
{
  if (IsSilent_(parNode))
  {
    const char* log = getenv("KOV_SILENT_LOOKUP_LOG");
    if (log != NULL)
    {
      FILE* file = fopen(log, "a");
      if (file != NULL)
      {
        fprintf(file, "lookup %s\n", parNode);
        fclose(file);
      }
    }
    const char* seconds = getenv("KOV_SILENT_LOOKUP_SECONDS");
    struct timespec wait = {seconds != NULL ? atoi(seconds) : 30, 0};
    while (nanosleep(&wait, &wait) != 0)
    {
    }
    return EAI_AGAIN;
  }
  TGetAddrInfo_ next = (TGetAddrInfo_)dlsym(RTLD_NEXT, "getaddrinfo");
  return next != NULL ? next(parNode, parService, parHints, outResults) : EAI_SYSTEM;
}
