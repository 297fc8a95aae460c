// Test harness: a real Samba smbd on 127.0.0.1 at a free high port, with its
// configuration, state, private, lock, cache and log folders in a temporary
// folder, a tdbsam password database and a test account created for the run.
// An instance is started on first use (once per process per name) and stopped
// by pid when the process exits. Never touches any other smbd.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vd3ct {

struct Samba {
    std::string name;     // instance key
    int port = 0;         // TCP port on address
    std::string address = "127.0.0.1"; // the one address it listens on
    std::string base;     // the instance's temporary folder
    std::string log_path; // smbd's log file (read it when a test fails)
    // Host folder behind a share, writable by the test process so fixtures
    // can be created. Shares of every instance:
    //   "public"  guest ok = yes, read only
    //   "private" the test user only, read only
    //   "secure"  the test user only, smb encrypt = required
    std::string share_dir(const std::string &share) const;
    // The last max_bytes of smbd's log (for failure messages).
    std::string log_tail(size_t max_bytes = 4000) const;
};

// Test account of every instance.
const char *samba_user();
const char *samba_password();

// Starts (or returns the running) instance called name. extra_global holds
// additional [global] lines such as "server signing = mandatory\n" or
// "server max protocol = SMB2_02\n". Returns nullptr and sets *why when the
// server cannot be started (the caller fails the test with *why).
// port: listen there (e.g. 139 inside a test's own network namespace)
// instead of a free high port. address: listen there only (another
// loopback address, e.g. "127.0.0.2" next to a 445 on 127.0.0.1 inside a
// test's own network namespace).
const Samba *samba_instance(const std::string &name, const std::string &extra_global,
                            std::string *why, int port = 0,
                            const std::string &address = "127.0.0.1");

// The default instance (no extra [global] lines).
const Samba *samba_default(std::string *why);

// Kills the instance called name at once (SIGKILL to smbd's process group,
// so the processes serving open connections die too), removes its folder and
// forgets it, so that a later samba_instance call with that name starts a new
// one; the Samba record returned for it earlier is gone with it. Safe from
// any thread. false when no such instance runs.
bool samba_kill(const std::string &name);

// Kills the instance called name (smbd and every process serving a
// connection), waits down_ms, and starts it again on the same port, folder
// and accounts, with "smb encrypt" of the secure share set to
// secure_encrypt ("required", "desired", "off"). false with *why when it
// cannot listen again.
bool samba_restart(const std::string &name, const std::string &secure_encrypt, int down_ms,
                   std::string *why);

// The instance's main smbd process (-1 when it does not run), and the smbd
// processes it forked, one per client connection (and helpers such as the
// one serving IPC$ pipes, which are not smbd: left out).
pid_t samba_main_pid(const Samba *s);
std::vector<pid_t> samba_children(const Samba *s);
// Kills (SIGKILL) every smbd process serving a connection of instance s and
// waits, at most 3 s, until they are gone: the client's connections break,
// the server stays. Returns how many there were.
int samba_kill_serving(const Samba *s);

// Those of samba_children that serve a TCP connection of this process (a
// socket of theirs on the instance's port whose peer is a socket of ours),
// whatever other children come and go meanwhile.
std::vector<pid_t> samba_children_serving_us(const Samba *s);

// Sets the test account's password in the instance's passdb (smbd reads it
// at the next logon). samba_password() is the one set at start.
bool samba_set_password(const Samba *s, const char *password, std::string *why);

} // namespace vd3ct
