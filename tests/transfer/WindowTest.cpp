// The real window during runs that wait on servers: it keeps answering, its buttons show when they
// cannot be pressed, a close is asked at once and stops the run, and a merge is shown before it is
// written, then written exactly as shown.
#include "TransferFixture.h"

#include "support/FaultProxy.h"
#include "ui/PlanDialog.h"

#include <QApplication>
#include <QLabel>
#include <QTableView>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace korvalo::test {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Notes, on the window's thread, the largest gap between two of its turns, and whether the
// transfer and connect buttons were disabled at every turn while the window was busy.
class TurnWatch {
public:
    explicit TurnWatch(TForm1& form) : form_(form) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    double largestGapMs() const { return largestGap_; }
    int busyTurns() const { return busyTurns_; }
    bool buttonsWereDisabled() const { return disabled_; }

private:
    void tick() {
        const Clock::time_point now = Clock::now();
        if (last_) largestGap_ = std::max(largestGap_, std::chrono::duration<double, std::milli>(now - *last_).count());
        last_ = now;
        if (!form_.Busy()) return;
        ++busyTurns_;
        for (QPushButton* b : {form_.Button1, form_.Button2, form_.Button3, form_.Button4, form_.Button5, form_.Button6}) {
            disabled_ = disabled_ && !b->isEnabled();
        }
    }

    TForm1& form_;
    QTimer timer_;
    std::optional<Clock::time_point> last_;
    double largestGap_ = 0;
    int busyTurns_ = 0;
    bool disabled_ = true;
};

void expectSixButtonsEnabled(const TForm1& form) {
    for (QPushButton* b : {form.Button1, form.Button2, form.Button3, form.Button4, form.Button5, form.Button6}) {
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    }
}

// What a plan dialog showed, and how it was answered.
struct CaughtPlan {
    QString counts, note;
    QStringList rows;
    bool canApply = false;
};

// Answers every plan dialog that opens while it lives: `before` runs first (with the dialog open),
// then the dialog is answered "Uygula" while answers last and then "Vazgeç". Boxes are left to a
// ModalBoxCatcher.
class PlanCatcher {
public:
    explicit PlanCatcher(std::vector<bool> applyAnswers, std::function<void(PlanDialog&)> before = {})
        : answers_(std::move(applyAnswers)), before_(std::move(before)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }
    const std::vector<CaughtPlan>& plans() const { return plans_; }

private:
    void answer() {
        auto* dialog = qobject_cast<PlanDialog*>(QApplication::activeModalWidget());
        // `before` may wait for events, which runs this timer again.
        if (dialog == nullptr || !dialog->isVisible() || answering_) return;
        answering_ = true;
        if (before_) before_(*dialog);
        answering_ = false;
        plans_.push_back({dialog->Counts->text(), dialog->Note->isVisible() ? dialog->Note->text() : QString(),
                          dialog->ShownRows(), dialog->Apply != nullptr});
        const bool apply = plans_.size() <= answers_.size() && answers_[plans_.size() - 1];
        if (apply && dialog->Apply) dialog->Apply->click();
        else dialog->Cancel->click();
    }

    std::vector<bool> answers_;
    std::function<void(PlanDialog&)> before_;
    bool answering_ = false;
    QTimer timer_;
    std::vector<CaughtPlan> plans_;
};

struct Product {
    std::string code, name, price;
};

std::vector<Product> products(int count) {
    std::vector<Product> list;
    for (int i = 1; i <= count; ++i) {
        list.push_back({std::to_string(86900100 + i), "Ürün " + std::to_string(i), std::to_string(i) + ".5"});
    }
    return list;
}

class Window : public ShopTest {
protected:
    // The 2008 edition's product cards, replaced whole.
    void setProducts(const std::vector<Product>& list) {
        std::vector<SourceValues> rows;
        for (const Product& p : list) {
            rows.push_back({{"Kodu", p.code}, {"Adi", p.name}, {"Birim", "ADET"}, {"Fiyat1", p.price}, {"StokTipi", "N"}});
        }
        setStokKartRows(rows);
    }

    // Fills urunler from the source by a merge that writes at once.
    void fill() {
        const std::string mode = mode_;
        const bool preview = mergePreview_;
        mode_ = "merge";
        mergePreview_ = false;
        auto form = connectedWindow("dorvika2008");
        press(form->Button4);
        mode_ = mode;
        mergePreview_ = preview;
    }

    // Answers the close question from the window's thread: every other box is noted and closed;
    // while the question is open, `answer` names the button to press, or nothing to wait a turn.
    class CloseQuestion {
    public:
        explicit CloseQuestion(std::function<QString()> answer) {
            timer_.setInterval(2);
            QObject::connect(&timer_, &QTimer::timeout, [this, answer = std::move(answer)] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible()) return;
                if (box->icon() != QMessageBox::Question) {
                    otherBoxes_ << box->text();
                    box->buttons().front()->click();
                    return;
                }
                const QString chosen = answer();
                for (QAbstractButton* b : box->buttons()) {
                    if (!chosen.isEmpty() && b->text() == chosen) b->click();
                }
            });
            timer_.start();
        }
        const QStringList& otherBoxes() const { return otherBoxes_; }

    private:
        QTimer timer_;
        QStringList otherBoxes_;
    };

    std::string checksum() { return *rows("CHECKSUM TABLE urunler EXTENDED")[0][1]; }
    int count() { return std::stoi(*rows("SELECT COUNT(*) FROM urunler")[0][0]); }
};

// Every wait on a server that used to freeze the window: another session's lock on the table, and
// on a row a merge's apply changes; a MySQL link that stops carrying data in the middle of the
// writing; a login to a server that never answers. The window takes its turn at least every
// 100 ms throughout, the six buttons are disabled while the work goes on and come back when it
// has failed, and each fault still takes the time its bound gives it.
TEST_F(Window, AnswersWithin100msWhileARunWaitsOnAServer) {
    setProducts(products(3000));
    stallSeconds_ = 2;
    lockWaitSeconds_ = 2;
    struct Case {
        const char* name;
        const char* mode;
        std::function<void()> prepare;  // the table as the case needs it
        // Arms the fault on a window set up to reach the servers; returns what undoes it.
        std::function<std::function<void()>(TForm1&)> arm;
        QPushButton* TForm1::*button;
        const char* box;  // what the failure's box says
        double atLeastSeconds;
    };
    std::unique_ptr<MariaDbSession> other;
    std::unique_ptr<FaultProxy> proxy;
    const Case cases[] = {
        {"another session holds the table", "rows", {},
         [&](TForm1&) {
             other = std::make_unique<MariaDbSession>(target_->connect());
             other->execute("LOCK TABLES urunler WRITE");
             return std::function<void()>([&] { other.reset(); });
         },
         &TForm1::Button4, "urunler tablosu başka bir oturum tarafından kilitli", 2.0},
        {"another session holds a row the merge's apply changes", "merge",
         [&] {
             fill();
             exec("UPDATE urunler SET satis_fiyati_1 = 0 WHERE barkod = '86902900'");
         },
         [&](TForm1&) {
             other = std::make_unique<MariaDbSession>(target_->connect());
             other->execute("START TRANSACTION");
             other->execute("SELECT id FROM urunler WHERE barkod = '86902900' FOR UPDATE");
             return std::function<void()>([&] { other.reset(); });
         },
         &TForm1::Button4, "urunler tablosu olduğu gibi kaldı", 2.0},
        {"the MySQL link stalls while the rows are written", "atomic", {},
         [&](TForm1& form) {
             proxy = std::make_unique<FaultProxy>("127.0.0.1", target_->server().port());
             form.mysqlportEdit->setText(QString::number(proxy->port()));
             {
                 ModalBoxCatcher catcher;
                 QTest::mouseClick(form.Button3, Qt::LeftButton);
             }
             proxy->stallAfter(FaultProxy::ToServer, 60 * 1024);
             return std::function<void()>([&] { proxy.reset(); });
         },
         &TForm1::Button4, "stall_timeout = 2", 1.8},
        {"a login to a server that never answers", "rows", {},
         [&](TForm1& form) {
             proxy = std::make_unique<FaultProxy>("127.0.0.1", target_->server().port());
             proxy->stall();
             form.MysqlEdit->setText(QStringLiteral("127.0.0.1"));
             form.mysqlportEdit->setText(QString::number(proxy->port()));
             return std::function<void()>([&] { proxy.reset(); });
         },
         &TForm1::Button3, "", 1.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode_ = c.mode;
        if (c.prepare) c.prepare();
        const std::string before = checksum();
        auto form = connectedWindow("dorvika2008");
        const std::function<void()> undo = c.arm(*form);
        TurnWatch watch(*form);
        const Clock::time_point start = Clock::now();
        const auto boxes = press((*form).*c.button);
        const double seconds = msSince(start) / 1000;
        undo();
        std::printf("[ measured ] %s: largest gap between the window's turns %.0f ms over %.1f s\n", c.name,
                    watch.largestGapMs(), seconds);
        EXPECT_LE(watch.largestGapMs(), 100.0);
        EXPECT_GT(watch.busyTurns(), 10);
        EXPECT_TRUE(watch.buttonsWereDisabled());
        expectSixButtonsEnabled(*form);
        EXPECT_GE(seconds, c.atLeastSeconds);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(c.box))) << boxes[0].text.toStdString();
        if (std::string_view(c.mode) != "rows") {
            EXPECT_EQ(checksum(), before);
        }
    }
}

// Closing the window during a run asks at once, the run goes on while the question is open, and
// "Hayır" lets it finish as if nothing had been asked.
TEST_F(Window, TheCloseQuestionComesAtOnceAndTheRunGoesOnMeanwhile) {
    setProducts(products(1500));
    auto form = connectedWindow("dorvika2008");
    form->show();
    Clock::time_point asked;
    double shownAfterMs = -1;
    QString labelWhenShown, labelAfterAWhile;
    int rowsWhenShown = 0, rowsAfterAWhile = 0;
    inRows(*form, [&] {
        asked = Clock::now();
        form->close();
    });
    Clock::time_point shownAt;
    std::optional<CloseQuestion> question;
    question.emplace([&]() -> QString {
        if (shownAfterMs < 0) {
            shownAfterMs = msSince(asked);
            shownAt = Clock::now();
            labelWhenShown = form->Label5->text();
            rowsWhenShown = count();
            return {};
        }
        if (msSince(shownAt) < 400) return {};
        labelAfterAWhile = form->Label5->text();
        rowsAfterAWhile = count();
        return QStringLiteral("Hayır");
    });
    QTest::mouseClick(form->Button4, Qt::LeftButton);
    const QStringList otherBoxes = question->otherBoxes();
    question.reset();

    std::printf("[ measured ] the close question appeared %.1f ms after the close\n", shownAfterMs);
    ASSERT_GE(shownAfterMs, 0);
    EXPECT_LE(shownAfterMs, 100.0);
    EXPECT_NE(labelAfterAWhile, labelWhenShown);
    EXPECT_GT(rowsAfterAWhile, rowsWhenShown);
    EXPECT_EQ(otherBoxes, QStringList{QStringLiteral("İşlem tamamlandı!")});
    EXPECT_EQ(count(), 1500);
    EXPECT_TRUE(form->isVisible());
}

// "Evet" stops a run that waits on another session's lock within 2 s, in every way of writing,
// and leaves the table as the way promises: a rows run that had not emptied it yet, an atomic run
// and a merge without a trace.
TEST_F(Window, YesStopsARunWaitingOnALockWithinTwoSeconds) {
    setProducts(products(1000));
    lockWaitSeconds_ = 30;
    struct Case {
        const char* mode;
        const char* lock;  // taken by another session before the press
    };
    const Case cases[] = {
        {"rows", "LOCK TABLES urunler WRITE"},
        {"atomic", "LOCK TABLES urunler WRITE"},
        {"merge", "SELECT id FROM urunler WHERE barkod = '86901000' FOR UPDATE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fill();
        exec("UPDATE urunler SET satis_fiyati_1 = 0");
        const std::string before = checksum();
        mode_ = c.mode;
        auto form = connectedWindow("dorvika2008");
        form->show();
        MariaDbSession other = target_->connect();
        other.execute("START TRANSACTION");
        other.execute(c.lock);
        // Once the run has been waiting for a moment, the window is closed and the answer is yes.
        Clock::time_point answered;
        QTimer::singleShot(1500, form.get(), [&] { form->close(); });
        std::optional<CloseQuestion> yes;
        yes.emplace([&] {
            answered = Clock::now();
            return QStringLiteral("Evet");
        });
        TurnWatch watch(*form);
        QTest::mouseClick(form->Button4, Qt::LeftButton);
        const double stoppedAfterMs = msSince(answered);
        const QStringList otherBoxes = yes->otherBoxes();
        yes.reset();
        QApplication::processEvents();
        other.execute("ROLLBACK");
        other.execute("UNLOCK TABLES");
        std::printf("[ measured ] %s: the run ended %.0f ms after yes\n", c.mode, stoppedAfterMs);
        EXPECT_TRUE(otherBoxes.isEmpty()) << otherBoxes.join('\n').toStdString();
        EXPECT_LE(stoppedAfterMs, 2000.0);
        EXPECT_LE(watch.largestGapMs(), 100.0);
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(checksum(), before);
    }
}

// Merge, previewed: the dialog counts and lists exactly the rows the apply then writes, as the
// server's own triggers count them; each changed column shows old → new; the list can be searched.
TEST_F(Window, ThePreviewListsExactlyWhatTheApplyWrites) {
    std::vector<Product> source = products(8);
    setProducts(source);
    fill();
    // A shop's price column that keeps two decimals: the preview shows the price as it will be held.
    exec("ALTER TABLE urunler MODIFY satis_fiyati_1 DECIMAL(12,2)");
    exec("CREATE TABLE yazilan (islem CHAR(1), barkod VARCHAR(50))");
    exec("CREATE TRIGGER yazilan_i AFTER INSERT ON urunler FOR EACH ROW INSERT INTO yazilan VALUES ('I', NEW.barkod)");
    exec("CREATE TRIGGER yazilan_u AFTER UPDATE ON urunler FOR EACH ROW INSERT INTO yazilan VALUES ('U', NEW.barkod)");
    exec("CREATE TRIGGER yazilan_d AFTER DELETE ON urunler FOR EACH ROW INSERT INTO yazilan VALUES ('D', OLD.barkod)");
    source.erase(source.begin());              // 86900101 gone
    source[0].name = "Ürün 2 yeni";            // 86900102 renamed
    source[1].price = "3.996";                 // 86900103 priced anew
    source.push_back({"86900109", "Yeni ürün", "9"});
    source.push_back({"86900110", "Başka ürün", "10"});
    setProducts(source);

    mode_ = "merge";
    mergePreview_ = true;
    auto form = connectedWindow("dorvika2008");
    QStringList searched;
    PlanCatcher plans({true}, [&](PlanDialog& dialog) {
        dialog.Search->setText(QStringLiteral("yeni"));
        QTest::qWait(300);
        searched = dialog.ShownRows();
        dialog.Search->clear();
        QTest::qWait(300);
    });
    const auto boxes = press(form->Button4);

    ASSERT_EQ(plans.plans().size(), 1u);
    const CaughtPlan& plan = plans.plans()[0];
    EXPECT_TRUE(plan.canApply);
    EXPECT_EQ(plan.counts, QStringLiteral("Eklenecek: 2    Değişecek: 2    Silinecek: 1    Aynı kalacak: 5"));
    EXPECT_EQ(plan.rows, (QStringList{
                             QStringLiteral("silinecek|86900101|Ürün 1|"),
                             QStringLiteral("değişecek|86900102|Ürün 2 yeni|urun_adi: Ürün 2 → Ürün 2 yeni"),
                             QStringLiteral("değişecek|86900103|Ürün 3|satis_fiyati_1: 3.5 → 4"),
                             QStringLiteral("eklenecek|86900109|Yeni ürün|"),
                             QStringLiteral("eklenecek|86900110|Başka ürün|"),
                         }));
    EXPECT_EQ(searched, (QStringList{QStringLiteral("değişecek|86900102|Ürün 2 yeni|urun_adi: Ürün 2 → Ürün 2 yeni"),
                                     QStringLiteral("eklenecek|86900109|Yeni ürün|")}));
    // What the server wrote, row by row, is what the dialog listed.
    EXPECT_EQ(rows("SELECT islem, barkod FROM yazilan ORDER BY islem, barkod"),
              (Rows{{"D", "86900101"}, {"I", "86900109"}, {"I", "86900110"}, {"U", "86900102"}, {"U", "86900103"}}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("İşlem tamamlandı!\n2 eklendi, 2 değişti, 1 silindi, 5 aynı kaldı, 0 reddedildi"));
}

// "Vazgeç" writes nothing; a change to the table or to the source made while the dialog is open is
// caught when "Uygula" is pressed: nothing is written, and the plan as it now stands is shown. So
// is a row to be deleted that the shop gives another code or name meanwhile. A plan the removal limit
// refuses is shown with the refusal and cannot be applied.
TEST_F(Window, NothingIsWrittenButThePlanAsShown) {
    std::vector<Product> source = products(40);
    setProducts(source);
    fill();
    exec("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, '86900999', 'W', 'Fazla', 'ADET')");
    source[0].price = "99";
    setProducts(source);
    mode_ = "merge";
    mergePreview_ = true;
    auto form = connectedWindow("dorvika2008");

    {
        SCOPED_TRACE("Vazgeç");
        const std::string before = checksum();
        PlanCatcher plans({false});
        const auto boxes = press(form->Button4);
        ASSERT_EQ(plans.plans().size(), 1u);
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(checksum(), before);
        expectSixButtonsEnabled(*form);
    }

    struct Change {
        const char* what;
        std::function<void()> make;
        QString changedRow;  // in the plan shown again
    };
    const Change changes[] = {
        {"the table", [&] { exec("UPDATE urunler SET urun_adi = 'Elle' WHERE barkod = '86900105'"); },
         QStringLiteral("değişecek|86900105|Ürün 5|urun_adi: Elle → Ürün 5")},
        {"the source", [&] {
             source[1].name = "Kaynakta değişti";
             setProducts(source);
         },
         QStringLiteral("değişecek|86900102|Kaynakta değişti|urun_adi: Ürün 2 → Kaynakta değişti")},
        {"a row to delete, coded anew", [&] { exec("UPDATE urunler SET barkod = '86900998' WHERE barkod = '86900999'"); },
         QStringLiteral("silinecek|86900998|Fazla|")},
        {"a row to delete, named anew", [&] { exec("UPDATE urunler SET urun_adi = 'Başka' WHERE barkod = '86900998'"); },
         QStringLiteral("silinecek|86900998|Başka|")},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::string changed;
        PlanCatcher plans({true, false}, [&](PlanDialog&) {
            if (!changed.empty()) return;
            c.make();
            changed = checksum();
        });
        const auto boxes = press(form->Button4);
        ASSERT_EQ(plans.plans().size(), 2u);
        EXPECT_TRUE(plans.plans()[0].note.isEmpty());
        EXPECT_TRUE(plans.plans()[1].note.startsWith(QStringLiteral("Önizlemeden sonra kaynak ya da tablo değişti")))
            << plans.plans()[1].note.toStdString();
        EXPECT_FALSE(plans.plans()[0].rows.contains(c.changedRow));
        EXPECT_TRUE(plans.plans()[1].rows.contains(c.changedRow)) << plans.plans()[1].rows.join('\n').toStdString();
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(checksum(), changed);
    }

    // The plan as it stands now is written when it is applied.
    {
        PlanCatcher plans({true});
        const auto boxes = press(form->Button4);
        ASSERT_EQ(plans.plans().size(), 1u);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("İşlem tamamlandı!"));
    }
    EXPECT_EQ(rows("SELECT urun_adi, satis_fiyati_1 FROM urunler WHERE barkod IN ('86900101', '86900102', "
                   "'86900105') ORDER BY barkod"),
              (Rows{{"Ürün 1", "99"}, {"Kaynakta değişti", "2.5"}, {"Ürün 5", "5.5"}}));
    EXPECT_EQ(count(), 40);

    // Three quarters of the table gone from the source: refused in the dialog, nothing written.
    source.resize(10);
    setProducts(source);
    const std::string before = checksum();
    PlanCatcher refused({true});
    EXPECT_TRUE(press(form->Button4).empty());
    ASSERT_EQ(refused.plans().size(), 1u);
    EXPECT_FALSE(refused.plans()[0].canApply);
    EXPECT_TRUE(refused.plans()[0].note.startsWith(
        QStringLiteral("Birleştirme urunler tablosunun 40 satırından 30 tanesini silecekti (%75); sınır %10.")))
        << refused.plans()[0].note.toStdString();
    EXPECT_TRUE(refused.plans()[0].counts.contains(QStringLiteral("Silinecek: 30")));
    EXPECT_EQ(checksum(), before);
}

// After an atomic run or a merge the closing box keeps its first line and says in a second what
// the run did, texts cut to fit their column included; a rows run's box stays as it always was.
TEST_F(Window, TheClosingWordSaysWhatTheRunDid) {
    std::vector<Product> source = products(5);
    source[0].name = "Çok uzun bir ürün adı";
    source[1].name = "Bir başka uzun ad";
    setProducts(source);
    exec("ALTER TABLE urunler MODIFY urun_adi VARCHAR(12) NOT NULL, "
         "ADD CONSTRAINT reddet CHECK (barkod <> '86900104')");
    struct Case {
        const char* mode;
        QString box;
    };
    const Case cases[] = {
        {"rows", QStringLiteral("İşlem tamamlandı!")},
        {"atomic", QStringLiteral("İşlem tamamlandı!\nTablo yeniden kuruldu: 4 eklendi, 1 reddedildi, 2 metin kesildi")},
        {"merge", QStringLiteral("İşlem tamamlandı!\n0 eklendi, 0 değişti, 0 silindi, 4 aynı kaldı, 1 reddedildi, "
                                 "2 metin kesildi")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode_ = c.mode;
        auto form = connectedWindow("dorvika2008");
        const auto boxes = press(form->Button4);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(lines(form->Memo2).size(), 2) << "the refused row";
        EXPECT_EQ(count(), 4);
    }
}

// The close question promises that nothing of an atomic run or a merge is written. A run that
// writes all the same, because it ends while the question is open or because "Evet" came after
// its last step that a stop ends, is told in a box with what it wrote before the window closes.
// The second pair holds the run after its commit (its history line goes into a pipe that is read
// only after "Evet"), so that the answer comes before the run ends.
TEST_F(Window, ARunThatEndsDuringTheCloseQuestionSaysWhatItWrote) {
    setProducts(products(1500));
    struct Case {
        const char* mode;
        bool yesAfterCommit;
        QString box;
    };
    const QString ended = QStringLiteral("Aktarım, pencere kapatılırken kendiliğinden bitti; durdurulacak bir şey "
                                         "kalmadı.\nİşlem tamamlandı!\n");
    const QString notStopped = QStringLiteral("Aktarım durdurulamadan bitti.\nİşlem tamamlandı!\n");
    const QString atomic = QStringLiteral("urunler tablosuna yazıldı: Tablo yeniden kuruldu: 1.500 eklendi, 0 "
                                          "reddedildi\nPencere kapanıyor.");
    const QString merge = QStringLiteral("urunler tablosuna yazıldı: 0 eklendi, 1.500 değişti, 0 silindi, 0 aynı "
                                         "kaldı, 0 reddedildi\nPencere kapanıyor.");
    const Case cases[] = {
        {"atomic", false, ended + atomic},
        {"merge", false, ended + merge},
        {"atomic", true, notStopped + atomic},
        {"merge", true, notStopped + merge},
    };
    const std::string pipe = ::testing::TempDir() + "korvalo-window-runs-" + std::to_string(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.yesAfterCommit ? ", yes after the commit" : ", no answer"));
        fill();
        exec("UPDATE urunler SET satis_fiyati_1 = 0");
        const std::string before = checksum();
        mode_ = c.mode;
        if (c.yesAfterCommit) {
            std::remove(pipe.c_str());
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
            runsLog_ = pipe;
        }
        auto form = connectedWindow("dorvika2008");
        runsLog_.clear();
        form->show();
        inRows(*form, [&] { form->close(); });
        std::string history;
        std::thread reader;
        bool asked = false;
        std::optional<Clock::time_point> changedAt;
        std::optional<CloseQuestion> question;
        question.emplace([&]() -> QString {
            asked = true;
            if (checksum() == before) return {};
            if (!changedAt) changedAt = Clock::now();
            if (c.yesAfterCommit && !reader.joinable()) {
                reader = std::thread([&] { std::getline(std::ifstream(pipe), history); });
                return QStringLiteral("Evet");
            }
            // A question that stays open once the run has written is answered at last, so that the
            // test ends.
            return msSince(*changedAt) > 5000 ? QStringLiteral("Hayır") : QString();
        });
        QTest::mouseClick(form->Button4, Qt::LeftButton);
        if (reader.joinable()) reader.join();
        const QStringList otherBoxes = question->otherBoxes();
        question.reset();
        QApplication::processEvents();

        ASSERT_TRUE(asked) << "the close question was never open";
        if (c.yesAfterCommit) {
            EXPECT_TRUE(changedAt.has_value()) << "the answer came before the commit";
            EXPECT_NE(history.find("\"result\":\"done\""), std::string::npos) << history;
        }
        EXPECT_EQ(otherBoxes, QStringList{c.box});
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(rows("SELECT COUNT(*) FROM urunler WHERE satis_fiyati_1 = 0")[0][0], "0");
        std::remove(pipe.c_str());
    }
}

// A previewed merge ends as previewed, not stopped: in the run history the preview is `previewed`,
// "Vazgeç" adds `declined`, and "Uygula" is followed by the run that wrote; nothing there reads as
// a failure.
TEST_F(Window, APreviewAndItsAnswerHaveResultsOfTheirOwnInTheHistory) {
    std::vector<Product> source = products(20);
    setProducts(source);
    fill();
    source[0].price = "99";
    setProducts(source);
    mode_ = "merge";
    mergePreview_ = true;
    runsLog_ = ::testing::TempDir() + "korvalo-window-history-" + std::to_string(::getpid()) + ".jsonl";
    std::remove(runsLog_.c_str());
    auto form = connectedWindow("dorvika2008");
    auto results = [&] {
        std::vector<std::string> found;
        std::ifstream in(runsLog_);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("\"result\":\"");
            found.push_back(at == std::string::npos ? line : line.substr(at + 10, line.find('"', at + 10) - at - 10));
        }
        return found;
    };

    const std::string before = checksum();
    {
        PlanCatcher plans({false});
        EXPECT_TRUE(press(form->Button4).empty());
        ASSERT_EQ(plans.plans().size(), 1u);
    }
    EXPECT_EQ(checksum(), before);
    EXPECT_EQ(results(), (std::vector<std::string>{"previewed", "declined"}));
    {
        PlanCatcher plans({true});
        const auto boxes = press(form->Button4);
        ASSERT_EQ(plans.plans().size(), 1u);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("İşlem tamamlandı!"));
    }
    EXPECT_EQ(results(), (std::vector<std::string>{"previewed", "declined", "previewed", "done"}));
    EXPECT_EQ(rows("SELECT satis_fiyati_1 FROM urunler WHERE barkod = '86900101'"), (Rows{{"99"}}));
    std::remove(runsLog_.c_str());
    runsLog_.clear();
}

}  // namespace
}  // namespace korvalo::test
