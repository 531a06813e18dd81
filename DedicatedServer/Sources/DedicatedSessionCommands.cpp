// The session's administrators, read from "admins.ini", and the text commands
// its players send: who may run which, and what each does. Nothing is ever
// answered to the player; the log tells what happened.
#include <cstdio>
#include <cstring>
#include <string>

#include "DedicatedServer/Headers/AIPropertiesReader.h"
#include "DedicatedServer/Headers/DedicatedCommandParsing.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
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
    }

    // ----------------------------------------------------------------- administrators

    int CallbackAdminReadFromIniFile(const char*, const char* parKey, const char* parValue, const void* parUserData)
    {
      static_cast<TDedicatedSession*>(const_cast<void*>(parUserData))->OnAdminReadFromIniFile(parKey, estring(parValue));
      return 1;
    }

    int TDedicatedSession::RetrieveAdminsFromAdminIniFile()
    {
      // A file that is not plain INI text may not say what its author meant: no
      // administrator at all rather than some rights read from a misread line.
      if (const size_t badLine = FirstMalformedIniLine_(FAdminsIniFileName.c_str()))
      {
        NetworkLog(LogSeverity::warn, Format("admins.ini is malformed at line %1, no administrator will be available", uint64_t(badLine)).c_str());
        return 0;
      }
      return ini_browse(&CallbackAdminReadFromIniFile, this, FAdminsIniFileName.c_str());
    }

    void TDedicatedSession::OnAdminReadFromIniFile(const char* parAdminId, const estring& parAdminRights)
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
      FAdminList[id] = rights;
      Info_("Adding admin with user id : " + EscapeForLog(estring(parAdminId)));
    }

    bool TDedicatedSession::HasClientAdminRights(const TDedicatedUser* parClient, uint32_t parRequestedRight) const
    {
      if (parClient == nullptr)
        return false;
      const TAdminRights* rights = FAdminList.GetIFP(parClient->FMmsUserId);
      return rights != nullptr && TAdminRightsHelper::HaveAccesToRight(parRequestedRight, *rights);
    }

    Network::TKovNetId TDedicatedSession::GetClientIdFromToken(const estring& parToken) const { return ClientIdFromToken(parToken); }

    // ----------------------------------------------------------------- client commands

    void TDedicatedSession::VirtualExecuteClientCommand(TDedicatedUser* parFromUser, const estring& parCommand)
    {
      const estring id = parFromUser->GetIdText();
      const estring forLog = CommandForLog(FSessionProperties, parCommand);
      Info_("Client " + id + " request command : " + forLog);
      const bool isHost = parFromUser->FIsHost;
      auto invalid = [&]() { Info_("Invalid command received from client " + id + " : " + forLog); };
      auto rejected = [&]() { Info_("Command received from client " + id + " rejected (reason : not enough right) : " + forLog); };
      auto isUserId = [](const Network::TKovNetId& parId) { return parId.IsValid() && Network::IsUser(parId); };

      if (parCommand == "launch" || parCommand == "cancel_launch")
      {
        if (!isHost && !HasClientAdminRights(parFromUser, 'l'))
          return rejected();
        if (FSessionStateEngine != nullptr)
          FSessionStateEngine->OnEventOccured(parFromUser, parCommand == "launch" ? DedicatedEvent::GameLaunched
                                                                                   : DedicatedEvent::CancelGameLaunched);
        return;
      }
      if (parCommand.StartsWith("setpvar"))
      {
        estring head, rest, idText, remainder, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setpvar" || rest.size() == 0)
          return invalid();
        SplitAtFirstBlank(rest, idText, remainder);
        const Network::TKovNetId target = ClientIdFromToken(idText);
        if (!isUserId(target) || remainder.size() == 0)
          return invalid();
        SplitAtFirstBlank(remainder, name, value);
        if (name.size() == 0 || value.size() == 0)
          return invalid();
        TDedicatedUser* targetUser = GetDedicatedClient(target);
        const bool isAdmin = HasClientAdminRights(parFromUser, 'p');
        if (targetUser == nullptr || (!isAdmin && targetUser != parFromUser && !isHost))
          return rejected();
        targetUser->RequestChangeUserVar(name, value, targetUser == parFromUser, isHost, isAdmin, false);
        return;
      }
      if (parCommand.StartsWith("setsvar"))
      {
        estring head, rest, name, value;
        SplitAtFirstBlank(parCommand, head, rest);
        if (head != "setsvar" || rest.size() == 0)
          return invalid();
        SplitAtFirstBlank(rest, name, value);
        // The property's own rights decide who may change it.
        const bool isAdmin = HasClientAdminRights(parFromUser, 's');
        if (name == "NbMaxPlayer")
        {
          uint32_t capacity = 0;
          if (!ParseDecimalU32_ROK(value, capacity))
            return invalid();
          UpdateNbMaxPlayers(capacity, true, isHost, isAdmin, false);
        }
        else if (FSessionProperties != nullptr)
          FSessionProperties->RequestChangeProperties(name, value, true, isHost, isAdmin, false);
        return;
      }
      if (parCommand.StartsWith("kick "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() < 2 || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        if (!isHost && !HasClientAdminRights(parFromUser, 'k'))
          return rejected();
        // The sender may kick itself: nothing of it is used after this.
        if (TDedicatedUser* targetUser = GetDedicatedClient(ClientIdFromToken(tokens[1])))
          KickUser(targetUser, MMS::OperationResult::Kicked);
        return;
      }
      if (parCommand.StartsWith("ban "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if ((tokens.size() != 2 && tokens.size() != 3) || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        const Network::TKovNetId target = ClientIdFromToken(tokens[1]);
        if (tokens.size() == 2)
        {
          if (!isHost && !HasClientAdminRights(parFromUser, 'b'))
            return rejected();
          RequestBanClientForNextGame(target);
          return;
        }
        uint32_t hours = 0;
        if (!ParseDecimalU32_ROK(tokens[2], hours))
          return invalid();
        if (!HasClientAdminRights(parFromUser, 'b'))
          return rejected();
        RequestBanClient(target, hours);
        return;
      }
      if (parCommand.StartsWith("unban "))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() != 2 || !isUserId(ClientIdFromToken(tokens[1])))
          return invalid();
        if (!isHost && !HasClientAdminRights(parFromUser, 'u'))
          return rejected();
        RequestUnbanClient(ClientIdFromToken(tokens[1]));
        return;
      }
      if (parCommand.StartsWith("add_ai"))
      {
        estring head, rest;
        SplitAtFirstBlank(parCommand, head, rest);
        TFastHashMap<estring, estring> properties;
        if (rest.size() != 0)
          ReadAIProperties(rest, properties);
        if (!isHost && !HasClientAdminRights(parFromUser, 'a'))
          return rejected();
        RequestAddAI(properties);
        return;
      }
      if (parCommand.StartsWith("remove_ai"))
      {
        const evector<estring> tokens = SplitIntoTokens(parCommand);
        if (tokens.size() == 2)
        {
          const Network::TKovNetId target = ClientIdFromToken(tokens[1]);
          if (!target.IsValid() || !Network::IsIA(target))
            return invalid();
          if (!isHost && !HasClientAdminRights(parFromUser, 'b'))
            return rejected();
          RequestRemoveAI(target);
          return;
        }
      }
      invalid();
    }
  }
}
