// vdsmb3c discover: the servers on the local network, one line each, or the
// library's JSON document with --json.
#include <stdio.h>

#include <string>

#include "cli.h"
#include "vdsmb3c.h"

namespace vdtool {

// The default of 3 seconds, the limit of 60 and the port left out at 445 are all fixed in
// cmd_discover, so text and code must change together.
const char kDiscoverPage[] =
    "NAME\n"
    "    vdsmb3c discover - list the SMB servers on the local network\n"
    "\n"
    "SYNOPSIS\n"
    "    vdsmb3c [--timeout S] discover [--json]\n"
    "\n"
    "DESCRIPTION\n"
    "    Asks the local networks of this machine for servers, for S seconds (1 to\n"
    "    60, default 3), three ways at once: WS-Discovery (Windows, Samba boxes\n"
    "    running wsdd), multicast DNS with DNS-SD _smb._tcp (Avahi, macOS) and a\n"
    "    NetBIOS node status broadcast (nmbd, older NAS boxes). Answers about one\n"
    "    server merge into one line: its name, its addresses (IPv4 first), the\n"
    "    port when it is not 445, the methods that found it, and the workgroup and\n"
    "    model where the server announced them. Names are shown with control\n"
    "    characters as '?'.\n"
    "\n"
    "OPTIONS\n"
    "    --json   the library's document: {\"servers\":[{\"name\",\"host\",\n"
    "             \"addresses\",\"port\",\"methods\",\"workgroup\",\"model\"}],\"dropped\"}\n"
    "\n"
    "EXAMPLES\n"
    "    vdsmb3c discover\n"
    "    vdsmb3c --timeout 5 discover --json\n";

int cmd_discover(const Options &o)
{
    // The global --timeout serves as the listening time here; zero or a negative value means it
    // was not given, so 3 applies.
    int secs = o.timeout > 0 ? o.timeout : 3;
    // Checked before the conversion to milliseconds, so the product is at most 60000 and cannot
    // overflow.
    if (secs > 60) {
        fprintf(stderr, "vdsmb3c: discover takes --timeout 1 to 60 seconds\n");
        return EXIT_USAGE;
    }
    int n = vdsmb3c_discover(secs * 1000, 0);
    if (n < 0)
        return report_failure("discover", n);
    if (o.json) {
        // The library's document goes out unchanged, so the text formatting below does not affect
        // it.
        outf("%s\n", vdsmb3c_discover_json());
        return EXIT_OK;
    }
    // The order is fixed: entry k names bit k of methods. A value of 5 has bits 0 and 2 set and
    // prints "wsd,netbios".
    static const char *const kMethods[] = {"wsd", "mdns", "netbios"};
    for (int i = 0; i < n; i++) {
        vdsmb3c_server s;
        // The size must be filled in before the call, as it tells the library how large the
        // caller's structure is.
        s.size = sizeof s;
        if (vdsmb3c_discovered(i, &s) != 0)
            continue;
        std::string addrs, methods;
        for (int k = 0; k < s.n_addrs; k++)
            addrs += (k ? "," : "") + std::string(s.addrs[k]);
        for (int k = 0; k < 3; k++)
            if (s.methods & (1u << k))
                methods += (methods.empty() ? "" : ",") + std::string(kMethods[k]);
        // A server without a name still gets its line, with "?" in front of its addresses.
        std::string line = std::string(s.name[0] ? s.name : "?") + "  " + addrs;
        if (s.port != 445)
            line += "  port " + std::to_string(s.port);
        line += "  [" + methods + "]";
        if (s.workgroup[0])
            line += "  workgroup " + std::string(s.workgroup);
        if (s.model[0])
            line += "  model " + std::string(s.model);
        outf("%s\n", line.c_str());
    }
    outf("total: %d %s\n", n, n == 1 ? "server" : "servers");
    return EXIT_OK;
}

} // namespace vdtool
