#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <memory>

namespace korvalo {

class Exception;

// The text the default exception box shows: the message, with a full stop appended when it is not
// empty and its last character's code point is above U+002E. A message that already ends in ".",
// a blank, "!", ")", "," or "-" stays as it is; an empty one stays empty.
QString ExceptionBoxText(const QString& message);

// The closing message box, built but not shown: caption, text, one "OK" button, no icon,
// application-modal and without a parent, so that it is centred on the screen.
std::unique_ptr<QMessageBox> CreateMessageBox(const QString& caption, const QString& text);

// The default exception box, built but not shown: caption, the completed message text, the error
// icon, one "OK" button, owned by parent (the active window when shown by the application).
std::unique_ptr<QMessageBox> CreateExceptionBox(const QString& caption, const QString& message,
                                                QWidget* parent);

// The application object. Exactly one exists; widgets code reaches it through Instance().
class Application : public QApplication {
    Q_OBJECT

public:
    // argc must outlive the object (QApplication keeps a reference to it).
    Application(int& argc, char** argv);

    static Application* Instance();

    // The executable's file name without its extension; the caption of both boxes.
    const QString& Title() const noexcept { return title_; }

    // Dispatches every pending event (repaints, clicks, key presses) and returns without waiting
    // for new ones. Handlers that run long call it so the window stays responsive.
    void ProcessMessages();

    // Modal; returns when the operator presses OK or closes the box.
    void ShowMessage(const QString& text);

    // The default exception box for an exception that left a handler, owned by the active window.
    void ShowException(const Exception& exception);
    void ShowException(const QString& message);

    // Catches what a handler throws, shows it and lets the loop go on: a korvalo::Exception with
    // its message, any other std::exception with its what() text. The handler does not resume.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    void ShowExceptionOver(QWidget* owner, const QString& message);

    QString title_;
};

}  // namespace korvalo
