#include "app/Application.h"

#include <gtest/gtest.h>

#include <QtGlobal>

// Widget tests run headless unless the caller picked a platform (e.g. xcb to watch them).
int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    korvalo::Application application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
