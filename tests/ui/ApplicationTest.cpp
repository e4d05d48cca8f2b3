/*
 * Exercises the Application object built in the test main: its title, its message pumping, the
 * plain message box, the text rule of the exception box, the handling of exceptions thrown out of
 * signal handlers, and the start-up check of the settings file. Every box is answered by a
 * ModalBoxCatcher created before the action that opens it. The catcher records what each box
 * showed, so the test compares those records after the blocking call returns. All tests share the
 * one instance reached through App().
 */
#include "app/Application.h"
#include "app/StartUp.h"
#include "base/Exception.h"
#include "ui/ModalBoxCatcher.h"

#include <QMetaObject>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace korvalo {
namespace {

// Every test reaches the same Application here, so state one test leaves on it is seen by the
// next.
Application& App() { return *Application::Instance(); }

TEST(Application, TitleIsTheExecutableNameWithoutExtension)
{
    // The expected title follows the test executable's name, so renaming the test target changes
    // this expectation.
    EXPECT_EQ(App().Title(), QStringLiteral("ui_tests"));
}

TEST(Application, ProcessMessagesRunsWhatIsPendingAndReturns)
{
    bool ran = false;
    // The queued connection only posts the lambda, so `ran` stays false until something dispatches
    // posted events; a direct call would pass without ProcessMessages doing anything.
    QMetaObject::invokeMethod(&App(), [&] { ran = true; }, Qt::QueuedConnection);
    App().ProcessMessages();
    EXPECT_TRUE(ran);
}

TEST(Application, ClosingMessageBoxHasTitleTextOneOkAndNoIcon)
{
    // The catcher must exist before ShowMessage, which blocks in the box's own loop; the catcher's
    // timer fires inside that loop and presses OK.
    test::ModalBoxCatcher catcher;
    App().ShowMessage(QStringLiteral("İşlem tamamlandı!"));

    // ASSERT rather than EXPECT, so the [0] below is never read from an empty vector.
    ASSERT_EQ(catcher.boxes().size(), 1u);
    const test::CaughtBox& box = catcher.boxes()[0];
    EXPECT_EQ(box.caption, App().Title());
    EXPECT_EQ(box.text, QStringLiteral("İşlem tamamlandı!"));
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
    // Without a parent the box is centred on the screen, not over the window.
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.modality, Qt::ApplicationModal);
}

struct FullStopCase {
    const char* name;  // the case's part of the test name, as ctest lists it
    // UTF-8 bytes handed to CreateExceptionBox.
    const char* message;
    // UTF-8 text the box is expected to show.
    const char* shown;
};

// Failure messages show the texts rather than the struct's bytes.
void PrintTo(const FullStopCase& c, std::ostream* os)
{
    *os << '"' << c.message << "\" shows \"" << c.shown << '"';
}

// An empty fixture whose only job is to bind FullStopCase as the parameter type.
class ExceptionBoxText : public testing::TestWithParam<FullStopCase> {};

// The box is only built, never shown, so no catcher is needed here.
TEST_P(ExceptionBoxText, AppendsAFullStopOnlyAfterCharactersAboveIt)
{
    const auto box = CreateExceptionBox(QStringLiteral("Korvalo"),
                                        QString::fromUtf8(GetParam().message), nullptr);
    EXPECT_EQ(box->text(), QString::fromUtf8(GetParam().shown));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Korvalo"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), QStringLiteral("OK"));
}

// The cases pin the rule to the last character compared with the full stop. Letters, including a
// Turkish letter and an emoji, and '/' (just above '.') get one. Blank, '!', ')', ',' and '-' are
// all below '.', and '.' itself is not above it, so none of these get one. Empty text stays empty.
// The name generator turns each case's name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    FullStopRule, ExceptionBoxText,
    testing::Values(
        FullStopCase{"EndsInALetter", "Connection is not connected", "Connection is not connected."},
        FullStopCase{"EndsInAFullStop", "Bitti.", "Bitti."},
        FullStopCase{"EndsInABlank", "ends in a blank ", "ends in a blank "},
        FullStopCase{"EndsInAnExclamationMark", "Hata!", "Hata!"},
        FullStopCase{"EndsInAParenthesis", "(x)", "(x)"},
        FullStopCase{"EndsInAComma", "a,", "a,"},
        FullStopCase{"EndsInAHyphen", "a-", "a-"},
        FullStopCase{"EndsInASlash", "a/", "a/."},
        FullStopCase{"EndsInATurkishLetter", "Bağlantı", "Bağlantı."},
        FullStopCase{"EndsInAnEmoji", "x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x80."},
        FullStopCase{"IsEmpty", "", ""}),
    [](const testing::TestParamInfo<FullStopCase>& info) { return std::string(info.param.name); });

// A handler that throws: the box shows the message by the full-stop rule, over the active window,
// and the loop goes on, so the next click runs the handler again.
TEST(Application, ExceptionLeavingAHandlerIsShownAndTheWindowStaysUsable)
{
    // The button is parented to the window, so it goes away with the stack object at the end of
    // the test.
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Go"), &window);
    int runs = 0;
    QObject::connect(button, &QPushButton::clicked, [&] {
        ++runs;
        throw EConvertError("'abc' is not a valid integer value");
    });
    window.show();
    // The window must be active before the clicks, because the exception box is expected to take
    // the active window as its parent.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Created after the window is up and before the clicks that throw.
    test::ModalBoxCatcher catcher;
    QTest::mouseClick(button, Qt::LeftButton);
    // The second click only reaches the handler if the event loop survived the first exception.
    QTest::mouseClick(button, Qt::LeftButton);

    EXPECT_EQ(runs, 2);
    ASSERT_EQ(catcher.boxes().size(), 2u);
    for (const test::CaughtBox& box : catcher.boxes()) {
        EXPECT_EQ(box.caption, App().Title());
        // The message ends in a letter, so the full stop is appended.
        EXPECT_EQ(box.text, QStringLiteral("'abc' is not a valid integer value."));
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
        // Unlike ShowMessage, whose box has no parent, the exception box sits over the active
        // window.
        EXPECT_EQ(box.parent, &window);
    }
    EXPECT_TRUE(window.isVisible());
}

TEST(Application, ForeignStdExceptionLeavingAHandlerShowsItsText)
{
    // The button is a top-level window of its own, and this test does not check the parent, so
    // there is no wait for activation.
    QPushButton button(QStringLiteral("Go"));
    QObject::connect(&button, &QPushButton::clicked,
                     [] { throw std::runtime_error("out of range"); });
    button.show();

    test::ModalBoxCatcher catcher;
    QTest::mouseClick(&button, Qt::LeftButton);

    ASSERT_EQ(catcher.boxes().size(), 1u);
    // The what() text of a plain std::exception is shown with the same full-stop rule.
    EXPECT_EQ(catcher.boxes()[0].text, QStringLiteral("out of range."));
    EXPECT_EQ(catcher.boxes()[0].icon, QMessageBox::Critical);
}

// KORVALO_SETTINGS naming a file that is not there: the box says so and the window does not start
// on the built-in defaults. The default path may be missing: the defaults apply, without a box.
TEST(StartUp, ANamedSettingsFileThatIsMissingStopsTheWindowWithABox)
{
    {
        // The inner block destroys this catcher, and so stops its timer, before the second one
        // starts; otherwise two timers would answer the same boxes.
        test::ModalBoxCatcher catcher;
        // true marks the path as named explicitly, and the result is an empty optional.
        EXPECT_FALSE(StartUpSettings(App(), "/nonexistent/korvalo.ini", true));
        ASSERT_EQ(catcher.boxes().size(), 1u);
        EXPECT_EQ(catcher.boxes()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(catcher.boxes()[0].text,
                  QStringLiteral("Ayarlar dosyası /nonexistent/korvalo.ini okunamıyor: böyle bir dosya yok. "
                                 "KORVALO_SETTINGS bu dosyayı gösteriyor; program varsayılan ayarlarla açılmadı."));
    }
    test::ModalBoxCatcher catcher;
    // With false, the same missing path falls back to the defaults.
    const std::optional<Settings> defaults = StartUpSettings(App(), "/nonexistent/korvalo.ini", false);
    ASSERT_TRUE(defaults);
    // One field compared with a default-built Settings shows that the defaults were used.
    EXPECT_EQ(defaults->lanAddress, Settings().lanAddress);
    EXPECT_TRUE(catcher.boxes().empty());
}

}  // namespace
}  // namespace korvalo
