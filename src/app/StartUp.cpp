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
        SetAnsiCodePage(Settings().ansiCodePage);
    }
    if (const std::string warning = PermissionWarning(settings); !warning.empty()) {
        const auto box = CreateMessageBox(application.Title(), QString::fromStdString(warning));
        box->setIcon(QMessageBox::Warning);
        box->exec();
    }
    return settings;
}

}  // namespace korvalo
