// A test that cannot run here says why. Run alone, it is skipped; in the test command
// (ZENTRAVA_NO_SKIP set), which installs and prepares everything the tests need, a
// missing piece is a failure, never a pass.
#ifndef ZENTRAVA_TESTS_SKIP_H
#define ZENTRAVA_TESTS_SKIP_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define ZENTRAVA_SKIP_OR_FAIL(why)                                       \
    do {                                                                 \
        if (std::getenv("ZENTRAVA_NO_SKIP") != nullptr) FAIL() << (why); \
        GTEST_SKIP() << (why);                                           \
    } while (0)

#endif
