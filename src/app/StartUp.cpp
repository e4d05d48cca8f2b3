/*
 * Loads the site settings the window starts with and applies their ANSI code page. A failure or
 * warning is shown in a box and start-up goes on, with one exception: StartUpSettings first
 * refuses a named settings file that is missing, then hands over to LoadSiteSettings.
 */
#include "app/StartUp.h"

#include "app/Application.h"
#include "base/AnsiString.h"
#include "base/Exception.h"

#include <QMessageBox>

namespace korvalo {

Settings LoadSiteSettings(Application& application, const std::string& path)
{
    Settings settings;
    try {
        settings = Settings::Load(path);
    } catch (const Exception& exception) {
        application.ShowException(exception);
    }
    try {
        SetAnsiCodePage(settings.ansiCodePage);
    } catch (const Exception& exception) {
        application.ShowException(exception);
        // Falls back to the default page when the loaded one is unsupported; the returned settings
        // still carry the rejected page number.
        SetAnsiCodePage(Settings().ansiCodePage);
    }
    // Each warning comes back empty when there is nothing to report, so zero, one or two boxes
    // appear, in this order.
    for (const std::string& warning : {PermissionWarning(settings), EncodingWarning(settings)}) {
        if (warning.empty()) continue;
        const auto box = CreateMessageBox(application.Title(), QString::fromStdString(warning));
        box->setIcon(QMessageBox::Warning);
        box->exec();
    }
    return settings;
}

std::optional<Settings> StartUpSettings(Application& application, const std::string& path, bool named)
{
    if (named) {
        try {
            Settings::RequireFile(path);
        } catch (const Exception& exception) {
            application.ShowException(
                QString::fromStdString(exception.Message() + ". KORVALO_SETTINGS bu dosyayı gösteriyor; program "
                                                             "varsayılan ayarlarla açılmadı"));
            return std::nullopt;
        }
    }
    return LoadSiteSettings(application, path);
}

}  // namespace korvalo
