#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <vector>

namespace korvalo::test {

// What a modal message box showed when it was answered.
struct CaughtBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;  // captions, in the box's order
    QWidget* parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
};

// Answers every modal message box that opens while it lives, by pressing the button captioned
// `answer`, and records what each box showed. Create it before the action that opens the box
// (a click whose handler calls exec()); the check runs from inside the box's own event loop.
// A box without such a button is closed with reject() so that a test can never hang on it.
//
//   korvalo::test::ModalBoxCatcher catcher;
//   QTest::mouseClick(form.Button2, Qt::LeftButton);
//   ASSERT_EQ(catcher.boxes().size(), 1u);
//   EXPECT_EQ(catcher.boxes()[0].text, "Bitti");
class ModalBoxCatcher {
public:
    explicit ModalBoxCatcher(QString answer = QStringLiteral("OK")) : answer_(std::move(answer))
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answerActiveBox(); });
        timer_.start();
    }

    ModalBoxCatcher(const ModalBoxCatcher&) = delete;
    ModalBoxCatcher& operator=(const ModalBoxCatcher&) = delete;

    const std::vector<CaughtBox>& boxes() const { return boxes_; }

private:
    static QString plainCaption(const QAbstractButton* button)
    {
        return QString(button->text()).remove(QLatin1Char('&'));
    }

    void answerActiveBox()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        CaughtBox caught;
        caught.caption = box->windowTitle();
        caught.text = box->text();
        caught.icon = box->icon();
        caught.parent = box->parentWidget();
        caught.modality = box->windowModality();
        QAbstractButton* answerButton = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            caught.buttons << plainCaption(button);
            if (plainCaption(button) == answer_)
                answerButton = button;
        }
        boxes_.push_back(caught);
        if (answerButton != nullptr)
            answerButton->click();
        else
            box->reject();
    }

    QString answer_;
    QTimer timer_;
    std::vector<CaughtBox> boxes_;
};

}  // namespace korvalo::test
