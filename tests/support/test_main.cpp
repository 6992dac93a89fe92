// The main of every test suite: no test runs before the run's own folders
// (natively) or registry key (Windows) stand between it and the user's.
#include <gtest/gtest.h>

#include "support/isolation.h"

int main(int argc, char** argv) {
    varno::test::RunIsolation isolation(varno::test::Isolation::MakeOwn);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
