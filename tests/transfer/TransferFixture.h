#pragma once

#include "base/AnsiString.h"
#include "base/Settings.h"
#include "bindings/Bindings.h"
#include "support/MariaDbServer.h"
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"
#include "transfer/TransferView.h"
#include "ui/AutoSizeLabel.h"
#include "ui/ModalBoxCatcher.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace korvalo::test {

inline constexpr const char* kDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
inline constexpr const char* kSqlPassword = "Kasa-2008!";

// A source table with a column for every declared field of a binding; some may be left out or
// given another type.
inline void AddSourceTable(tds::Database& db, const bindings::BindingDef& binding,
                           const std::map<std::string, std::string>& types = {},
                           const std::set<std::string>& omitted = {}) {
    std::vector<tds::Column> columns;
    for (const FieldDef& f : binding.fields) {
        const std::string name(f.columnName);
        if (omitted.count(name)) continue;
        const auto type = types.find(name);
        const bool identity = f.flags.required && f.flags.readOnly;
        columns.emplace_back(name, type != types.end() ? type->second
                                   : identity           ? std::string("int identity")
                                                        : sample::DefaultSqlServerType(f));
    }
    db.addTable(std::string(binding.table), std::move(columns));
}

using SourceValues = std::map<std::string, tds::Value>;

// Appends a row giving some columns a value; the rest are NULL, the identity column numbered.
inline void AddSourceRow(tds::Table& table, const SourceValues& values) { table.addNamedRow(values); }

// Keeps what a run puts in the window's panes.
class PaneView : public TransferView {
public:
    void SetProgress(const std::string&) override {}
    void ClearPanes() override {}
    void AddDuplicateNotice(const WideString& text) override { notices.push_back(ToUtf8(text)); }
    void AddErrorEntry(const std::string& text) override { errors.push_back(text); }
    void ProcessMessages() override {}
    void ShowClosingMessage(const std::string&) override {}
    std::vector<std::string> notices, errors;
};

// A shop: its point-of-sale database on the TDS test server and the web database on the private
// MariaDB, and the main window set up to reach both.
class ShopTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAnsiCodePage(1254);
        target_ = std::make_unique<ScratchDatabase>();
        target_->loadReferenceTargets();
    }

    // Starts the SQL Server side with what the fixture holds so far.
    void startSource() {
        server_ = std::make_unique<tds::TdsTestServer>(std::move(fixture_), "sa", kSqlPassword);
        server_->start();
    }

    // The 2008 edition's product cards, replaced whole: on the running server, or in the fixture
    // before the server starts it.
    void setStokKartRows(const std::vector<SourceValues>& rows) {
        auto fill = [&](tds::Fixture& fixture) {
            tds::Database* db = fixture.findDatabase("dorvika2008");
            if (!db) {
                db = &fixture.addDatabase("dorvika2008");
                AddSourceTable(*db, bindings::kSKart);
            }
            tds::Table& table = *db->findTable("StokKart");
            table.clearRows();
            for (const SourceValues& row : rows) AddSourceRow(table, row);
        };
        if (server_) {
            server_->updateFixture(fill);
        } else {
            fill(fixture_);
            startSource();
        }
    }

    Settings settings() const {
        Settings s;
        s.lanAddress = "127.0.0.1";
        s.sqlServerPassword = kSqlPassword;
        s.odbcDriver = kDriverPath;
        s.mysqlPassword = target_->server().rootPassword();
        s.transferMode = mode_;
        s.lockWaitTimeoutSeconds = lockWaitSeconds_;
        s.runsLog = runsLog_;
        s.stallTimeoutSeconds = stallSeconds_;
        s.mysqlCharset = mysqlCharset_;
        s.mergePreview = mergePreview_;
        return s;
    }

    // Runs fn once, on the window's thread, as soon as the run has reached its rows: the window
    // goes on dispatching while the run works on a thread of its own.
    static void inRows(TForm1& form, std::function<void()> fn) {
        auto* watch = new QTimer(&form);
        watch->setInterval(2);
        const QString before = form.Label5->text();
        QObject::connect(watch, &QTimer::timeout, &form, [&form, watch, before, fn = std::move(fn)] {
            const QString label = form.Label5->text();
            if (!form.Busy() || label == before || !label.contains(QStringLiteral(" / "))) return;
            watch->stop();
            watch->deleteLater();
            fn();
        });
        watch->start();
    }

    // The window with its boxes pointing at both test servers.
    std::unique_ptr<TForm1> window(const std::string& sourceDatabase) {
        auto form = std::make_unique<TForm1>(settings());
        form->SqlEdit->setText(QString::fromStdString("127.0.0.1," + std::to_string(server_->port())));
        form->ComboBox1->setEditText(QString::fromStdString(sourceDatabase));
        form->mysqldataEdit->setText(QString::fromStdString(target_->name()));
        form->mysqlportEdit->setText(QString::number(target_->server().port()));
        return form;
    }

    // Both "Bağlan" buttons, as the operator presses them.
    std::unique_ptr<TForm1> connectedWindow(const std::string& sourceDatabase) {
        auto form = window(sourceDatabase);
        ModalBoxCatcher catcher;
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        EXPECT_TRUE(catcher.boxes().empty()) << catcher.boxes()[0].text.toStdString();
        return form;
    }

    // Presses a transfer button and returns every box shown meanwhile.
    std::vector<CaughtBox> press(QPushButton* button) {
        ModalBoxCatcher catcher;
        QTest::mouseClick(button, Qt::LeftButton);
        return catcher.boxes();
    }

    Rows rows(const std::string& sql) { return target_->connect().query(sql); }
    void exec(const std::string& sql) { target_->connect().executeScript(sql); }

    static QStringList lines(const QPlainTextEdit* pane) {
        QString text = pane->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    std::string mode_ = "rows";  // the window's way of writing
    std::string runsLog_;        // the run history; empty: none
    int lockWaitSeconds_ = 30;
    int stallSeconds_ = 60;
    std::string mysqlCharset_;  // empty: the ANSI page's MySQL name
    bool mergePreview_ = false;  // the window's merges write at once unless a test looks at the plan
    tds::Fixture fixture_;
    std::unique_ptr<tds::TdsTestServer> server_;
    std::unique_ptr<ScratchDatabase> target_;
};

}  // namespace korvalo::test
