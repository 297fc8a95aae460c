// Test harness: two Samba servers for DFS tests in the calling process's own
// network namespace (made by dfs_lab_up, which unshares the process's
// network; it ends with the process, no traffic leaves it). "one" listens on
// 127.0.0.1:445 with a DFS root share "dfsroot" (host msdfs, msdfs root)
// and a share "same"; "two" listens on 127.0.0.2:445 (the address added to
// lo) with a share "data". Links of dfsroot:
//   samelink  -> 127.0.0.1\same               (another share, same server)
//   farlink   -> 127.0.0.2\data               (another server)
//   sublink   -> 127.0.0.2\data\sub           (a folder of another server)
//   failover  -> 127.0.0.3\data,127.0.0.2\data (the first target is down)
//   loopa     -> 127.0.0.1\dfsroot\loopb, loopb -> ...\loopa (a loop)
//   chain1    -> ...\dfsroot\chain2 -> ... -> chain9 -> 127.0.0.1\same
//                (nine referrals from chain1, eight from chain2)
// and a "msdfs proxy" share "proxy" -> \127.0.0.2\data. "enc" listens on
// 127.0.0.4:445, encrypts every session and has a root "encroot" whose
// link farlink leads to 127.0.0.2\data. Files:
//   dfsroot/plain.txt "on the root itself\n"
//   same/same.txt     "same server, other share\n"
//   data/far.txt      "another server\n"
//   data/sub/deep.txt "deeper on another server\n"
#pragma once
#include <string>

#include "samba.h"

namespace vd3ct {

struct DfsLab {
    const Samba *one = nullptr;
    const Samba *two = nullptr;
    const Samba *enc = nullptr; // 127.0.0.4:445, "smb encrypt = required"
    std::string dir; // the shares' folders
    std::string logs() const; // the tails of both servers' logs
};

// Builds the namespace, the folders, the links and both servers (once per
// process): the lab, or nullptr with *why.
const DfsLab *dfs_lab_up(std::string *why);

} // namespace vd3ct
