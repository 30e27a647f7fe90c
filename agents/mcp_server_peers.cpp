// agents/mcp_server_peers.cpp
// Socket diagnostics over NETLINK_SOCK_DIAG (one exact query per pair) give
// the peer socket's inode and user; the descriptor links under
// /proc/<pid>/fd ("socket:[<inode>]") give its process.
#include "agents/mcp_server_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace kavro::agents::desktop_mcp {
namespace {

// The kernel's name for the peer socket: the inode ties it to a process's descriptor table, and
// the uid keys any peer that no readable process holds.
struct PeerSocket {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// The peer end of `pair` as the kernel knows it, if it still exists.
std::optional<PeerSocket> query_peer(int netlink, const LoopbackPair& pair) {
  // A netlink header followed directly by the inet_diag request; value-initialised, so every field
  // not set below is zero.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // All bits set asks for the socket in any TCP state, so a peer that is already closing still
  // matches.
  request.body.idiag_states = ~0u;
  // The peer's own view: its end is the source.
  request.body.id.idiag_sport = htons(pair.peer_port);
  request.body.id.idiag_dport = htons(pair.local_port);
  request.body.id.idiag_src[0] = htonl(pair.peer_address);
  request.body.id.idiag_dst[0] = htonl(pair.local_address);
  // Both cookie words are INET_DIAG_NOCOOKIE, so the kernel matches on addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The zeroed sockaddr_nl addresses the kernel; a short or failed send counts as no peer.
  if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = ::recv(netlink, answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An unknown socket comes back as a different message type (an error reply), so a peer that is
  // gone yields nullopt here.
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return PeerSocket{message->idiag_inode, message->idiag_uid};
}

// True only for a non-empty run of ASCII digits; this keeps pid folders in /proc and descriptor
// entries in fd, and skips "." and "..".
bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Records in `found` the inodes of `wanted` that process `pid` holds.
void search_process(pid_t pid, const std::map<uint64_t, size_t>& wanted,
                    std::map<uint64_t, pid_t>& found) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  // A process that has ended or whose fd folder cannot be read is skipped silently.
  if (dir == nullptr) return;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const std::string link = folder + "/" + entry->d_name;
    // readlink writes no terminator, so one byte is kept free for it; n < 9 rejects anything
    // shorter than "socket:[" plus one digit.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 9 || std::memcmp(target, "socket:[", 8) != 0) continue;
    target[n] = '\0';
    // strtoull stops at the closing bracket: "socket:[4021]" gives 4021.
    const uint64_t inode = std::strtoull(target + 8, nullptr, 10);
    // emplace keeps the first finder, so an inode held by several processes goes to whichever was
    // searched first (known_, then /proc order).
    if (wanted.count(inode) != 0) found.emplace(inode, pid);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<PeerSource> PeerProcesses::sources(const std::vector<LoopbackPair>& pairs) {
  std::vector<PeerSource> out(pairs.size());
  std::vector<std::optional<PeerSocket>> peers(pairs.size());
  // If the netlink socket cannot be opened, every entry of peers stays empty and every pair
  // reports kGone.
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.valid()) {
    for (size_t i = 0; i < pairs.size(); ++i) peers[i] = query_peer(netlink.get(), pairs[i]);
  }
  // Only the keys are used below; two pairs with the same inode share one entry.
  std::map<uint64_t, size_t> wanted;  // inode -> index of a pair
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (peers[i]) wanted.emplace(peers[i]->inode, i);
  }
  std::map<uint64_t, pid_t> found;
  // Programs that held peers before are searched first; the whole /proc scan runs only while some
  // inode is still unattributed.
  for (pid_t pid : known_) search_process(pid, wanted, found);
  if (found.size() < wanted.size()) {
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        if (all_digits(entry->d_name)) {
          search_process(static_cast<pid_t>(std::atol(entry->d_name)), wanted, found);
        }
      }
      ::closedir(proc);
    }
  }
  // Bounds known_: once past 64 it is emptied, then refilled with this call's owners.
  if (known_.size() > 64) known_.clear();
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!peers[i]) {
      out[i].key = PeerSource::kGone;
      continue;
    }
    const auto owner = found.find(peers[i]->inode);
    if (owner != found.end()) {
      out[i].key = owner->second;
      known_.insert(owner->second);
    } else {
      // Keys for unowned peers start at -2, clear of kGone and of any pid: uid 0 gives -2, uid
      // 1000 gives -1002, so all of one user's unowned peers share a key.
      out[i].key = -2 - static_cast<int64_t>(peers[i]->uid);
    }
  }
  return out;
}

}  // namespace kavro::agents::desktop_mcp
