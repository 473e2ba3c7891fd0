#include <gtest/gtest.h>

#include <cstdlib>

#include "zelTest.h"

namespace zeltest {
void installMemoryListener();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never take keys from a terminal, and keep machine state away from the
    // user's own: each binary starts with a fresh state directory.
    static zeltest::ScopedStateDir stateDir;
    zeltest::installMemoryListener();
    return RUN_ALL_TESTS();
}
