#include "DedicatedServer/Headers/AdminList.h"

#include <cstdio>
#include <string>

#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;
    using ServerTools::EscapeForLog;

    namespace
    {
      void Info_(const estring& parLine) { NetworkLog(LogSeverity::info, parLine.c_str()); }

      // The longest line the INI reader takes whole.
      constexpr size_t INI_LINE_MAX_ = 510;

      bool IsIniBlank_(char parChar) { return parChar != '\0' && static_cast<signed char>(parChar) <= 32; }

      // The number (from 1) of the first line that is neither blank, a comment, a
      // section header nor a key line, or 0 when every line is one of those (or
      // the file cannot be read). Such a line would be skipped or misread.
      size_t FirstMalformedIniLine_(const char* parFileName)
      {
        FILE* file = std::fopen(parFileName, "rb");
        if (file == nullptr)
          return 0;
        size_t number = 0;
        std::string line;
        bool atEnd = false;
        while (!atEnd)
        {
          line.clear();
          int c;
          while ((c = std::getc(file)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
          atEnd = c == EOF;
          if (atEnd && line.empty())
            break;
          ++number;
          if (!line.empty() && line.back() == '\r')
            line.pop_back();
          size_t at = 0;
          while (at < line.size() && IsIniBlank_(line[at]))
            ++at;
          const bool wellFormed = line.size() <= INI_LINE_MAX_ && line.find('\0') == std::string::npos &&
                                  (at == line.size() || line[at] == ';' || line[at] == '#' ||
                                   (line[at] == '[' ? line.find(']', at) != std::string::npos
                                                    : line.find_first_of("=:", at) != std::string::npos));
          if (!wellFormed)
          {
            std::fclose(file);
            return number;
          }
        }
        std::fclose(file);
        return 0;
      }

      // Every line, any section.
      int CallbackAdminReadFromIniFile_(const char*, const char* parKey, const char* parValue, const void* parUserData)
      {
        static_cast<TAdminList*>(const_cast<void*>(parUserData))->OnAdminRead(parKey, estring(parValue));
        return 1;
      }
    }

    int TAdminList::Load()
    {
      // A file that is not plain INI text may not say what its author meant: no
      // administrator at all rather than some rights read from a misread line.
      if (const size_t badLine = FirstMalformedIniLine_(FFileName.c_str()))
      {
        NetworkLog(LogSeverity::warn, Format("admins.ini is malformed at line %1, no administrator will be available", uint64_t(badLine)).c_str());
        return 0;
      }
      return ini_browse(&CallbackAdminReadFromIniFile_, this, FFileName.c_str());
    }

    void TAdminList::OnAdminRead(const char* parAdminId, const estring& parAdminRights)
    {
      // The key must be a whole decimal number: "12x" is not user 12.
      const Network::TKovNetId id = ClientIdFromToken(estring(parAdminId));
      if (!id.IsValid() || id.ConvertToU64() == 0)
      {
        Info_("Failed to decode admin user id : " + EscapeForLog(estring(parAdminId)));
        return;
      }
      if (id.GetMetaData() != Network::TKovNetId::KIND_USER)
      {
        Info_("Failed to add admin user id : " + EscapeForLog(estring(parAdminId)) + " since it is not a valid user id");
        return;
      }
      TAdminRights rights;
      TAdminRightsHelper::InitRightList(&rights);
      if (!TAdminRightsHelper::AddRightsGranted(parAdminRights, &rights))
      {
        NetworkLog(LogSeverity::warn,
                   ("Admin with user id " + id.ConvertToString() + " will be ignored since no rights have been granted").c_str());
        return;
      }
      FRights[id] = rights;
      Info_("Adding admin with user id : " + EscapeForLog(estring(parAdminId)));
    }

    bool TAdminList::HasRight(const Network::TKovNetId& parUserId, uint32_t parRequestedRight) const
    {
      const TAdminRights* rights = FRights.GetIFP(parUserId);
      return rights != nullptr && TAdminRightsHelper::HaveAccesToRight(parRequestedRight, *rights);
    }
  }
}
