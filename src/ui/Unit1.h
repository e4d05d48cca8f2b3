#pragma once

#include <QWidget>

class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;

namespace korvalo {

class AutoSizeLabel;
struct Settings;

// The main window. Controls are public and keep the names of the window's design, so
// that the transfer code and tests reach them directly. The window only builds the controls and
// forwards clicks; the work of a click lives below the ui layer.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // settings supplies the site defaults of the Sql server box and the MySQL password box.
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

private:
    void createStatusStrip();
    void createConnectionPanel(const Settings& settings);
    void createPanes();
    void createBottomStrip();
    void chainTabOrder();
    void connectHandlers();
    void placeRegions(int clientWidth, int clientHeight);
};

// The one main window, set by start-up while the window exists.
extern TForm1* Form1;

}  // namespace korvalo
