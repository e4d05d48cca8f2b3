#pragma once

#include <QLabel>

namespace korvalo {

// A label that sizes itself to its text, growing or shrinking to the right; its top-left corner
// stays where it was put. Set the text through this class: QLabel::setText is not virtual.
class AutoSizeLabel : public QLabel {
    Q_OBJECT

public:
    AutoSizeLabel(const QString& text, QWidget* parent);

    void setText(const QString& text);
    // The text now, the size at the next Settle: a run sets the label for every row, and sizing
    // it costs more than the row itself. The label is never painted in between.
    void setTextSizedLater(const QString& text);
    void Settle();

protected:
    void changeEvent(QEvent* event) override;

private:
    bool sizeStale_ = false;
};

}  // namespace korvalo
