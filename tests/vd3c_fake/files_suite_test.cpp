// The shared share/folder/file suites against the in-process fake server,
// at every dialect and over the library's fake-backed host I/O record.
#include "fake_backend.h"
#include "files_suite.h"

namespace vd3ct {

INSTANTIATE_TEST_SUITE_P(Fake, FilesSuite, testing::ValuesIn(fake_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Fake, FilesLimitsSuite,
                         testing::Values(BackendParam{fake_main_backend()}), backend_name);

} // namespace vd3ct
