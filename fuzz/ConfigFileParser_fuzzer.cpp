// The core's INI-style configuration text from outside. Text the parser refuses must raise
// EIniParsingException and nothing else, and leave the earlier content as it was;
// every value it keeps must answer the typed lookups with a value or
// EIniWrongTypeValue, and every section and key name must follow the naming rule.
#include <cstdint>

#include "KovCore/Headers/ConfigFile.h"
#include "KovCore/Headers/Streams.h"
#include "fuzz/FuzzRequire.h"
// The parser's scratch buffers and streams come from the core's heaps.
#include "fuzz/FuzzStartup.h"

using Kovan::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* parData, size_t parSize)
{
  using namespace Kovan;
  PMemoryStream stream(new TMemoryStream());
  stream->Write(parData, parSize);
  stream->Seek(0);

  TConfigFileParser parser;
  PMemoryStream earlier(new TMemoryStream());
  earlier->Write("[Kept]\nkey = 1\n", 15);
  parser.ParseUTF8Stream(earlier.get());
  try
  {
    parser.ParseUTF8Stream(stream.get());
  }
  catch (const EIniParsingException&)
  {
    Require(parser.Content().size() == 1);
    return 0;
  }

  for (const auto& section : parser.Content())
  {
    Require(IsValidConfigFileSection(section.first.c_str()));
    Require(!section.second.empty());
    for (const auto& key : section.second)
    {
      Require(IsValidConfigFileKey(key.first.c_str()));
      ewstring value;
      Require(parser.GetIFP(section.first, key.first, &value));
      try
      {
        (void)parser.GetBooleanValue(section.first, key.first, false);
      }
      catch (const EIniWrongTypeValue&)
      {
      }
      try
      {
        (void)parser.GetNumericValue(section.first, key.first, 0.0f);
      }
      catch (const EIniWrongTypeValue&)
      {
      }
    }
  }
  return 0;
}
