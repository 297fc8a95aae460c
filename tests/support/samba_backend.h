// Samba backends for the share/folder/file suites: the standard fixture in
// the share folders of Samba instances, at the dialects the suites cover.
#pragma once
#include <vector>

#include "backend.h"

namespace vd3ct {

// Every variant: the default dialect (3.1.1), 2.1, 3.0 and 3.0.2 chosen by
// the client (VDSMB3C_DIALECTS) and by the server ("server max protocol").
std::vector<BackendParam> samba_backends();
// The variant with the "cap" folder and more shares than the tree cache
// holds (default dialect).
Backend *samba_main_backend();
// Shares beyond the harness's three on the main variant's instance.
std::vector<std::string> samba_extra_shares();

} // namespace vd3ct
