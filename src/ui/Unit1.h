#pragma once

#include "bindings/Bindings.h"
#include "db/TUniProvider.h"
#include "transfer/merge/MergePlan.h"
#include "transfer/TransferRun.h"
#include "ui/WindowView.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QFrame;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QCloseEvent;
class QResizeEvent;

namespace korvalo {

class AutoSizeLabel;
class TUniConnection;
class TUniQuery;
class TUniTable;
struct CommandDef;
struct Settings;

// The main window. Controls are public and keep the names of the window's design, so
// that the transfer code and tests reach them directly. The window only builds the controls and
// forwards clicks; the work of a click lives below the ui layer.
//
// A login and a transfer run on a thread of their own while the window goes on answering; the
// handler that started one returns when it has ended, as if it had run inside it. Meanwhile the
// transfer and connect buttons are disabled, and the connections and bindings belong to that
// thread.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // settings supplies the boxes' starting values, the way of writing and the run history.
    explicit TForm1(const Settings& settings, QWidget* parent = nullptr);
    ~TForm1() override;

    // Status strip.
    QFrame* Panel2 = nullptr;
    AutoSizeLabel* Label1 = nullptr;  // SQL Server connection status
    AutoSizeLabel* Label2 = nullptr;  // MySQL connection status

    // Connection panel.
    QFrame* Panel3 = nullptr;
    AutoSizeLabel* Label3 = nullptr;
    QLineEdit* SqlEdit = nullptr;
    QPushButton* Button1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    AutoSizeLabel* Label4 = nullptr;
    QLineEdit* MysqlEdit = nullptr;
    QPushButton* Button3 = nullptr;
    AutoSizeLabel* Label6 = nullptr;
    QLineEdit* mysqldataEdit = nullptr;
    AutoSizeLabel* Label7 = nullptr;
    QLineEdit* mysqlUseredit = nullptr;
    AutoSizeLabel* Label8 = nullptr;
    QLineEdit* mysqlSifreEdit = nullptr;
    AutoSizeLabel* Label9 = nullptr;
    QLineEdit* mysqlportEdit = nullptr;

    // Log panes: Memo1 (upper) takes the duplicate notices, Memo2 (lower) the error entries.
    QPlainTextEdit* Memo1 = nullptr;
    QPlainTextEdit* Memo2 = nullptr;

    // Bottom strip.
    QFrame* Panel1 = nullptr;
    AutoSizeLabel* Label5 = nullptr;  // progress
    QPushButton* Button2 = nullptr;   // "Dweb Stok Aktar"
    QPushButton* Button4 = nullptr;   // "D2008  Stok Aktar"
    QPushButton* Button6 = nullptr;   // "cari aktar yuvarla "
    QPushButton* Button5 = nullptr;   // "D2008Cari aktar"

    // The two connections with their providers, the five table bindings and the two statement
    // objects; the connections are declared first so that they outlive what lives on them.
    TSQLServerUniProvider SQLServerUniProvider1;
    TMySQLUniProvider MySQLUniProvider1;
    std::unique_ptr<TUniConnection> CnnSql;
    std::unique_ptr<TUniConnection> CnnMysql;
    std::unique_ptr<TUniTable> StokKart;
    std::unique_ptr<TUniTable> SKart;
    std::unique_ptr<TUniTable> Kart;
    std::unique_ptr<TUniTable> urunler;
    std::unique_ptr<TUniTable> cari_kart;
    std::unique_ptr<TUniQuery> UniQuery1;
    std::unique_ptr<TUniQuery> UniQuery2;  // declared with no statement; never executed

    // True while a login or a transfer runs; the transfer and connect buttons are disabled meanwhile.
    bool Busy() const { return work_ != Work::None; }

    // Replaces the progress label's whole text; shown on the next repaint.
    void setProgress(const QString& text);

    // Removes all text from a log pane.
    void clearPane(QPlainTextEdit* pane);

    // Appends text as a new line at the end of the pane and scrolls so that it is visible. A CR LF
    // inside the text starts a further line.
    void addPaneEntry(QPlainTextEdit* pane, const QString& text);

public slots:
    void Button1Click();
    void Button3Click();
    void Button2Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();

    void CnnSqlAfterConnect();
    void CnnSqlAfterDisconnect();
    void CnnMysqlAfterConnect();
    void CnnMysqlAfterDisconnect();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // During a run the operator is asked at once, while the run goes on; on yes the run stops (its
    // links are cut when it does not within a second) and the window closes once it has. During
    // a login the window closes when the login has ended.
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Work { None, Login, Run };
    class BusyState;

    void createStatusStrip();
    void createConnectionPanel(const Settings& settings);
    void createPanes();
    void createBottomStrip();
    void chainTabOrder();
    void connectHandlers();
    void placeRegions(int clientWidth, int clientHeight);
    void createComponents(const Settings& settings);
    // Runs one transfer command unless the window is busy.
    void runTransfer(std::string_view commandName);
    // One run of the command off the window's thread; what the view does with a merge's plan is
    // `rule`. A run stopped because the window is closing returns as stopped.
    RunSummary runOnce(const TransferCommand& command, WindowView::PlanRule rule, std::uint64_t expected = 0);
    // The closing box of a run that asked for one, with a line of what the run did.
    void showClosingMessage(const RunSummary& summary);
    // Shows a merge's plan; true when the operator chose to write it.
    bool showPlan(const MergePreview& plan, bool changed);
    // The binding of the window's that a command names.
    TUniTable& binding(const bindings::BindingDef& def);
    enum class StopAnswer { Stop, GoOn, RunEnded };
    // Asks whether to stop the running transfer and close. The run goes on meanwhile; when it ends
    // first, the question is withdrawn (RunEnded), since what it promised no longer holds.
    StopAnswer confirmStop();
    // The close was asked for and the run ended on its own all the same: what it did, for the box
    // shown before the window closes.
    std::string endedWhileClosing(const RunSummary& summary, const std::optional<std::string>& closing) const;
    // Connection events fire on the thread that uses the connection; the labels change on the window's.
    void onWindowThread(void (TForm1::*handler)());

    RunOptions runOptions_;
    bool mergePreview_ = true;
    Work work_ = Work::None;
    bool closeRequested_ = false;
    // The run ended while the close question was open.
    bool endedWhileAsked_ = false;
    // The run's thread has ended, and the call that started it has not yet returned.
    bool runEnded_ = false;
    QMessageBox* stopQuestion_ = nullptr;  // while the close question is open
    std::string runningTable_;
    WindowView* view_ = nullptr;
};

// The one main window, set by start-up while the window exists.
extern TForm1* Form1;

}  // namespace korvalo
