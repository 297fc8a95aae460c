// Runs a shell command and collects what it writes to standard output, for
// tests that read tools' reports (nm, readelf, tshark, smbstatus).
#ifndef VD3CT_COMMAND_OUTPUT_H
#define VD3CT_COMMAND_OUTPUT_H

#include <stdio.h>

#include <string>

namespace vd3ct {

// Appends the command's standard output to *out; true when it could be run
// and exited with status 0.
inline bool command_output(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p) == 0;
}

// The command's standard output, whatever its exit status.
inline std::string command_output(const std::string &cmd)
{
    std::string out;
    (void)command_output(cmd, &out);
    return out;
}

} // namespace vd3ct

#endif
