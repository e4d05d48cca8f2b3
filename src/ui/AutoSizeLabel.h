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

protected:
    void changeEvent(QEvent* event) override;
};

}  // namespace korvalo
