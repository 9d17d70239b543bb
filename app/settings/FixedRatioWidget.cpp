/*
 * Scales a stored size to answer height for width and the reverse; without a usable size both
 * answers are -1.
 */
#include "settings/FixedRatioWidget.h"

QAspectRatioWidget::QAspectRatioWidget(QWidget* parent) : QWidget(parent) {}

QAspectRatioWidget::QAspectRatioWidget(int width, int height, QWidget* parent)
    : QWidget(parent), m_width(width), m_height(height)
{
}

void QAspectRatioWidget::SetSize(int width, int height)
{
    m_width = width;
    m_height = height;
    // Makes the parent layout ask again; otherwise it could keep the old ratio's height.
    updateGeometry();
}

// A stored side of 0 gives no ratio: it would be divided by.
bool QAspectRatioWidget::hasHeightForWidth() const
{
    return m_width > 0 && m_height >= 0;
}

int QAspectRatioWidget::heightForWidth(int width) const
{
    if (!hasHeightForWidth())
        return -1;
    // The cast drops the fraction: 16 by 9 at width 100 gives 56.25, so 56.
    return int(m_height * (double(width) / m_width));
}

int QAspectRatioWidget::widthForHeight(int height) const
{
    if (!(m_height > 0 && m_width >= 0))
        return -1;
    return int(m_width * (double(height) / m_height));
}
