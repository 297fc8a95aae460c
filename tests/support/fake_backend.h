// Fake-server backends for the share/folder/file suites: the standard
// fixture as a fake tree document, served in-process (vdsmb3c_use_fake) or
// through the library's fake-backed host I/O record, at every dialect.
#pragma once
#include <string>
#include <vector>

#include "backend.h"

namespace vd3ct {

// Every variant: 3.1.1, 3.0.2, 3.0 and 2.1 (the document's "dialect_3"),
// in-process, and 3.1.1 over the host I/O record.
std::vector<BackendParam> fake_backends();
// The 3.1.1 in-process variant.
Backend *fake_main_backend();
// The tree document the backends load (shares "private" with the "cap"
// folder, "public", "secure" with encryption, "extra1".."extra8").
const std::string &fake_tree_document();

} // namespace vd3ct
