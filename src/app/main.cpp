#include "app/Application.h"
#include "app/StartUp.h"
#include "base/Platform.h"
#include "base/Settings.h"
#include "ui/Unit1.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

bool HasOption(int argc, char** argv, std::initializer_list<const char*> names)
{
    for (int i = 1; i < argc; ++i)
        for (const char* name : names)
            if (std::strcmp(argv[i], name) == 0)
                return true;
    return false;
}

void PrintUsage()
{
    std::printf("Usage: korvalo [--help] [--version]\n"
                "Copies product and account cards from SQL Server into the web shop's MySQL tables.\n"
                "Site settings are read from: %s\n"
                "(set KORVALO_SETTINGS to use another file)\n",
                korvalo::Settings::DefaultPath().c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application object exists: they need no display.
    if (HasOption(argc, argv, {"--help", "-h", "--version"}))
        korvalo::platform::UseParentConsole();
    if (HasOption(argc, argv, {"--help", "-h"})) {
        PrintUsage();
        return 0;
    }
    if (HasOption(argc, argv, {"--version"})) {
        std::printf("korvalo %s\n", KORVALO_VERSION);
        return 0;
    }

    korvalo::Application application(argc, argv);
    // The main window is a top-level window, which carries its own taskbar button under every Qt
    // platform; there is no hidden application window that would need switching off.

    const std::optional<korvalo::Settings> settings = korvalo::StartUpSettings(
        application, korvalo::Settings::DefaultPath(), korvalo::Settings::NamedByEnvironment());
    if (!settings)
        return 1;

    korvalo::TForm1 form(*settings);
    korvalo::Form1 = &form;

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        form.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, form.size(),
                                             screen->availableGeometry()));
    form.show();

    const int exitCode = application.exec();
    korvalo::Form1 = nullptr;
    return exitCode;
}
