// What one process's listening TCP sockets dropped, as the kernel counts it for
// each socket (the "d" of `ss -tlm`): among them, a connection its maker saw
// made that a full accept queue dropped before the process could take it.
// Read through the kernel's socket diagnostics, so no other listener of the
// network namespace counts, however the test was started.
#pragma once
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace Kovan::Testing
{
  namespace ListenDropsDetail_
  {
    // The inodes of parPid's sockets, as its descriptors name them ("socket:[123]").
    inline std::set<uint64_t> SocketInodesOf(int parPid)
    {
      std::set<uint64_t> inodes;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(parPid) + "/fd", error))
      {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0 && target.back() == ']')
          inodes.insert(std::stoull(target.substr(8, target.size() - 9)));
      }
      return inodes;
    }

    // Adds the drops of parFamily's listening sockets among parInodes to ioDrops;
    // false if the diagnostics could not be read.
    inline bool AddDrops(int parFamily, const std::set<uint64_t>& parInodes, uint64_t& ioDrops)
    {
      const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd < 0)
        return false;
      struct
      {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
      } ask = {};
      ask.Header.nlmsg_len = sizeof(ask);
      ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      ask.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      ask.Request.sdiag_family = uint8_t(parFamily);
      ask.Request.sdiag_protocol = IPPROTO_TCP;
      ask.Request.idiag_states = 1u << TCP_LISTEN;
      ask.Request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
      if (send(fd, &ask, sizeof(ask), 0) != ssize_t(sizeof(ask)))
      {
        close(fd);
        return false;
      }
      alignas(nlmsghdr) char buffer[32768];
      for (;;)
      {
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0)
        {
          close(fd);
          return false;
        }
        int left = int(got);
        for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left); message = NLMSG_NEXT(message, left))
        {
          if (message->nlmsg_type == NLMSG_DONE)
          {
            close(fd);
            return true;
          }
          if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          {
            close(fd);
            return false;
          }
          const auto* socketState = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
          if (parInodes.count(socketState->idiag_inode) == 0)
            continue;
          int attributesLeft = int(message->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
          for (const rtattr* attribute = reinterpret_cast<const rtattr*>(socketState + 1); RTA_OK(attribute, attributesLeft);
               attribute = RTA_NEXT(attribute, attributesLeft))
            if (attribute->rta_type == INET_DIAG_SKMEMINFO && RTA_PAYLOAD(attribute) >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
            {
              uint32_t drops = 0;
              std::memcpy(&drops, static_cast<const char*>(RTA_DATA(attribute)) + SK_MEMINFO_DROPS * sizeof(uint32_t), sizeof(drops));
              ioDrops += drops;
            }
        }
      }
    }
  }

  // The drops of parPid's listening TCP sockets, IPv4 and IPv6, since each was
  // made; none if the kernel's socket diagnostics could not be read.
  inline std::optional<uint64_t> ListenDropsOf(int parPid)
  {
    const std::set<uint64_t> inodes = ListenDropsDetail_::SocketInodesOf(parPid);
    uint64_t drops = 0;
    if (!ListenDropsDetail_::AddDrops(AF_INET, inodes, drops) || !ListenDropsDetail_::AddDrops(AF_INET6, inodes, drops))
      return std::nullopt;
    return drops;
  }
}
