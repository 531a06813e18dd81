/* Preloaded into a server under test, a resolver the test steers:
 * - getaddrinfo of a name ending in KOV_SILENT_LOOKUP_SUFFIX (".silent.test" by
 *   default) waits KOV_SILENT_LOOKUP_SECONDS (30 by default) and then fails as
 *   a lookup does when no name server answers (EAI_AGAIN);
 * - a name ending in ".answer.test" (with a final dot or without) is found at
 *   127.0.0.1 under its own name, as a name server would answer it, unless
 *   the file named by KOV_LOOKUP_OUTAGE_FILE exists: then the name servers
 *   are out, as its first word says: "silent" (waits as above, then
 *   EAI_AGAIN), "servfail" (EAI_AGAIN at once) or "nxdomain" (EAI_NONAME at
 *   once, the name is gone);
 * - every other name goes to the system's resolver.
 * Each steered lookup's start is appended to KOV_SILENT_LOOKUP_LOG when set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*TGetAddrInfo_)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int EndsWith_(const char* parNode, const char* parSuffix)
{
  if (parNode == NULL)
    return 0;
  const size_t nodeLength = strlen(parNode);
  const size_t suffixLength = strlen(parSuffix);
  return nodeLength >= suffixLength && strcmp(parNode + nodeLength - suffixLength, parSuffix) == 0;
}

static int IsSilent_(const char* parNode)
{
  const char* suffix = getenv("KOV_SILENT_LOOKUP_SUFFIX");
  if (suffix == NULL || suffix[0] == '\0')
    suffix = ".silent.test";
  return EndsWith_(parNode, suffix);
}

static void LogLookup_(const char* parNode)
{
  const char* log = getenv("KOV_SILENT_LOOKUP_LOG");
  if (log == NULL)
    return;
  FILE* file = fopen(log, "a");
  if (file != NULL)
  {
    fprintf(file, "lookup %s\n", parNode);
    fclose(file);
  }
}

static int WaitThenFail_(void)
{
  const char* seconds = getenv("KOV_SILENT_LOOKUP_SECONDS");
  struct timespec wait = {seconds != NULL ? atoi(seconds) : 30, 0};
  while (nanosleep(&wait, &wait) != 0)
  {
  }
  return EAI_AGAIN;
}

/* The outage's kind: 0 when the name servers answer. */
static char Outage_(void)
{
  const char* path = getenv("KOV_LOOKUP_OUTAGE_FILE");
  if (path == NULL)
    return 0;
  FILE* file = fopen(path, "r");
  if (file == NULL)
    return 0;
  char word[16] = {0};
  if (fscanf(file, "%15s", word) != 1)
    word[0] = 0;
  fclose(file);
  return strcmp(word, "servfail") == 0 ? 'f' : strcmp(word, "nxdomain") == 0 ? 'n' : 's';
}

int getaddrinfo(const char* parNode, const char* parService, const struct addrinfo* parHints, struct addrinfo** outResults)
{
  TGetAddrInfo_ next = (TGetAddrInfo_)dlsym(RTLD_NEXT, "getaddrinfo");
  if (next == NULL)
    return EAI_SYSTEM;
  if (IsSilent_(parNode))
  {
    LogLookup_(parNode);
    return WaitThenFail_();
  }
  if (EndsWith_(parNode, ".answer.test") || EndsWith_(parNode, ".answer.test."))
  {
    LogLookup_(parNode);
    switch (Outage_())
    {
      case 's':
        return WaitThenFail_();
      case 'f':
        return EAI_AGAIN;
      case 'n':
        return EAI_NONAME;
      default:
        break;
    }
    struct addrinfo hints = {0};
    if (parHints != NULL)
      hints = *parHints;
    if (hints.ai_family == AF_INET6)
      return EAI_NONAME;
    hints.ai_family = AF_INET;
    hints.ai_flags &= ~AI_ADDRCONFIG;
    const int error = next("127.0.0.1", parService, &hints, outResults);
    /* Found under the name asked, not the address it stands for. */
    if (error == 0 && (hints.ai_flags & AI_CANONNAME) != 0 && *outResults != NULL)
    {
      char* canonical = strdup(parNode);
      if (canonical == NULL)
      {
        freeaddrinfo(*outResults);
        *outResults = NULL;
        return EAI_MEMORY;
      }
      const size_t length = strlen(canonical);
      if (canonical[length - 1] == '.')
        canonical[length - 1] = '\0';
      free((*outResults)->ai_canonname);
      (*outResults)->ai_canonname = canonical;
    }
    return error;
  }
  return next(parNode, parService, parHints, outResults);
}
