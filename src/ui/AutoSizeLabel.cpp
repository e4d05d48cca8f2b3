/*
 * Keeps a plain-text label sized to its text: setText resizes at once, setTextSizedLater only
 * marks the size stale until Settle resizes it, and a font or style change resizes again.
 */
#include "ui/AutoSizeLabel.h"

#include <QEvent>

namespace korvalo {

AutoSizeLabel::AutoSizeLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    // Progress and status texts are shown as they stand, never as markup.
    setTextFormat(Qt::PlainText);
    setText(text);
}

void AutoSizeLabel::setText(const QString& text)
{
    QLabel::setText(text);
    sizeStale_ = false;
    adjustSize();
}

void AutoSizeLabel::setTextSizedLater(const QString& text)
{
    QLabel::setText(text);
    sizeStale_ = true;
}

void AutoSizeLabel::Settle()
{
    if (!sizeStale_)
        return;
    // Cleared before resizing, so a second Settle with no new text does nothing.
    sizeStale_ = false;
    adjustSize();
}

void AutoSizeLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        adjustSize();
}

}  // namespace korvalo
