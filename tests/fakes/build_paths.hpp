#pragma once
// Where the build put what a test program needs: the binary under test, its
// data folder, the peers it runs. The build names each one as a macro
// (QORCTL_BIN, QOR_TEST_DATA, ...) that reads this table at run time, so that
// no absolute path is compiled into a test file and a checkout in another
// folder compiles to the same objects. Each test program links its own
// generated table; a name it was not given reads as nullptr.

namespace qor::testing {

const char* BuildPath(const char* name);

}  // namespace qor::testing
