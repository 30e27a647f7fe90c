// agents/mcp_server_peers.h
// Which local program holds the other end of a loopback connection, so that
// the agent endpoint can share its waiting room fairly between programs
// rather than between sockets. The kernel's socket diagnostics name the
// peer socket (its inode and owner), and the process whose descriptor table
// holds that socket is the program. Linux only; blocking, but each answer
// costs a few system calls (a whole scan of /proc only for a socket that no
// program seen before holds). Not thread-safe: one owner, one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

namespace kavro::agents::desktop_mcp {

// The two ends of an accepted IPv4 connection, in host byte order.
struct LoopbackPair {
  uint32_t local_address = 0;
  uint16_t local_port = 0;
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
};

// Who holds the peer end: a process id when it is found, otherwise a key
// that stands for every connection of the peer socket's user (a program of
// another user, or a peer that is already gone).
struct PeerSource {
  int64_t key = 0;
  bool operator==(const PeerSource&) const = default;
  // The peer socket no longer exists: every such peer has the same key.
  bool gone() const { return key == kGone; }
  static constexpr int64_t kGone = -1;
};

class PeerProcesses {
 public:
  // One source per pair, in order.
  std::vector<PeerSource> sources(const std::vector<LoopbackPair>& pairs);

 private:
  std::set<pid_t> known_;  // programs found before: searched first
};

}  // namespace kavro::agents::desktop_mcp
