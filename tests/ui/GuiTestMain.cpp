#include "app/Application.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Widget tests run headless unless the caller picked a platform (e.g. xcb to watch them).
int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    korvalo::Application application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
