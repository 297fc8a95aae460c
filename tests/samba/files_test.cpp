// Shares, folders, files and session reports against Samba, at every dialect
// path (client-chosen and server-pinned) and on the encrypted share.
#include "files_suite.h"
#include "samba_backend.h"

namespace vd3ct {

INSTANTIATE_TEST_SUITE_P(Samba, FilesSuite, testing::ValuesIn(samba_backends()),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Samba, FilesLimitsSuite,
                         testing::Values(BackendParam{samba_main_backend()}),
                         backend_name);

} // namespace vd3ct
