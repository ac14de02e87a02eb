/*
 * Marks this thread as the main thread before any test runs.
 */
#include "base/MainQueue.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pp::mainqueue::markMainThread();
    return RUN_ALL_TESTS();
}
