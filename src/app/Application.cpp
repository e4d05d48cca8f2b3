#include "app/Application.h"

#include "base/Exception.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>

#include <exception>

namespace korvalo {

namespace {

std::unique_ptr<QMessageBox> CreateOkBox(QMessageBox::Icon icon, const QString& caption,
                                         const QString& text, QWidget* parent)
{
    auto box = std::make_unique<QMessageBox>(icon, caption, text, QMessageBox::Ok, parent);
    // Plain text: a server's message may contain "<" and must be shown as it stands.
    box->setTextFormat(Qt::PlainText);
    // The standard button's caption follows the UI language; this box always says "OK".
    box->button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

}  // namespace

QString ExceptionBoxText(const QString& message)
{
    return QString::fromStdString(WithFullStop(message.toStdString()));
}

std::unique_ptr<QMessageBox> CreateMessageBox(const QString& caption, const QString& text)
{
    return CreateOkBox(QMessageBox::NoIcon, caption, text, nullptr);
}

std::unique_ptr<QMessageBox> CreateExceptionBox(const QString& caption, const QString& message,
                                                QWidget* parent)
{
    return CreateOkBox(QMessageBox::Critical, caption, ExceptionBoxText(message), parent);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    title_ = QFileInfo(argc > 0 ? QString::fromLocal8Bit(argv[0]) : applicationFilePath())
                 .completeBaseName();
}

Application* Application::Instance()
{
    return static_cast<Application*>(QCoreApplication::instance());
}

void Application::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Application::ShowMessage(const QString& text)
{
    CreateMessageBox(title_, text)->exec();
}

void Application::ShowException(const Exception& exception)
{
    ShowException(QString::fromStdString(exception.Message()));
}

void Application::ShowException(const QString& message)
{
    ShowExceptionOver(activeWindow(), message);
}

void Application::ShowExceptionOver(QWidget* owner, const QString& message)
{
    CreateExceptionBox(title_, message, owner)->exec();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    const QPointer<QObject> target(receiver);  // a handler may delete its own sender
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const Exception& exception) {
        message = QString::fromStdString(exception.Message());
    } catch (const std::exception& exception) {
        message = QString::fromUtf8(exception.what());
    }
    // Activation comes back to a window asynchronously after a modal box closes, so a click made
    // right after one may find no active window yet; the window that got the event owns the box.
    QWidget* owner = activeWindow();
    if (owner == nullptr && target != nullptr && target->isWidgetType())
        owner = static_cast<QWidget*>(target.data())->window();
    ShowExceptionOver(owner, message);
    return false;
}

}  // namespace korvalo
