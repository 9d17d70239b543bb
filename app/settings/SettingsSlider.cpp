/*
 * Draws a horizontal slider and turns mouse positions into values, working in whole steps spread
 * over a groove inset by 8 pixels. Range, value, default and ticks live in this class's own
 * members. The ticks are computed by setTickCount and not by the range setters, so minimum,
 * maximum and step should be set before the tick count, the default or the tick visibility. Only
 * the mouse path emits valueChanged; setValue just repaints, so a value written by the program
 * does not echo back.
 */
#include "settings/SettingsSlider.h"

#include <QColor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A pixel coordinate truncated toward zero. A position far outside the range (a camera value
// outside its own range) stays far off the widget instead of overflowing an int.
int Px(double x)
{
    constexpr double c_Limit = 1 << 24;
    // std::clamp passes NaN through, and converting NaN to int is undefined.
    if (std::isnan(x))
        return 0;
    return int(std::clamp(x, -c_Limit, c_Limit));
}

int ClampToInt(long long v)
{
    return int(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

SettingsSlider::SettingsSlider(QWidget* parent) : QAbstractSlider(parent)
{
    setTickCount(1);
}

long long SettingsSlider::Steps() const
{
    // Widened first, because the difference of two ints may not fit an int. The division drops a
    // partial step: a range of 0 to 10 in steps of 3 has 3 steps.
    return (static_cast<long long>(m_max) - m_min) / Step();
}

QRect SettingsSlider::Groove(const QRect& rect)
{
    QRect groove = rect;
    groove.setLeft(rect.left() + 8);
    groove.setRight(rect.right() - 8);
    return groove;
}

void SettingsSlider::setMinimum(int min)
{
    m_min = min;
    update();
}

void SettingsSlider::setMaximum(int max)
{
    m_max = max;
    update();
}

void SettingsSlider::setValue(int val)
{
    if (val == m_value)
        return;
    m_value = val;
    // Draws at once, where the other setters only schedule a paint with update().
    repaint();
}

void SettingsSlider::setDefaultValue(int value)
{
    m_default = value;
    // The default is itself one of the ticks, so the set is rebuilt around the new one.
    if (m_tickCount > 0)
        setTickCount(m_tickCount);
    update();
}

void SettingsSlider::setStep(int step)
{
    m_step = step;
    update();
}

void SettingsSlider::setTicksVisible(bool visible)
{
    m_ticksVisible = visible;
    if (m_tickCount > 0)
        setTickCount(m_tickCount);
    update();
}

// Picks the ticks in order of importance: the default, then both ends, then evenly spaced ones
// between. With 100 steps from 0 and n = 5, the default and the ends leave 2, spaced 100 / 3
// apart, which round to 33 and 67. For n = 2 only the ends are marked. With fewer steps than n,
// the default gets no tick of its own.
void SettingsSlider::setTickCount(int n)
{
    m_ticks.clear();
    const long long steps = Steps();
    long long count = std::min<long long>(steps + 1, n);
    // A maximum below the minimum makes the count negative, possibly beyond the range of an int.
    m_tickCount = ClampToInt(count);
    if (count < 1)
        return;
    if (count != 2 && steps >= n) {
        m_ticks.insert(m_default);
        --count;
    }
    if (count >= 2) {
        m_ticks.insert(m_min);
        m_ticks.insert(m_max);
        count -= 2;
    }
    if (count >= 1) {
        float p = float(m_min);
        const float increment = float(steps) / float(count + 1);
        for (long long i = 0; i < count; ++i) {
            p += increment;
            m_ticks.insert(Px(double(p) + 0.5));
        }
    }
    update();
}

void SettingsSlider::mousePressEvent(QMouseEvent* event)
{
    m_pressed = true;
    // A press counts as a move, so the handle jumps to the pointer at once.
    mouseMoveEvent(event);
}

void SettingsSlider::mouseReleaseEvent(QMouseEvent*)
{
    m_pressed = false;
}

void SettingsSlider::mouseMoveEvent(QMouseEvent* event)
{
    const int x = qRound(event->localPos().x());
    const QRect groove = Groove(rect());
    const long long steps = Steps();
    const int width = groove.right() - groove.left();
    // A groove of no width (a widget narrower than its margins) maps every point to the start.
    const double position =
        width > 0 ? double(x - groove.left()) * (double(steps) / double(width)) + 0.5 : 0.0;
    // The 0.5 added above makes the truncation in Px round to the nearest step. With a groove 100
    // pixels wide and 10 steps, a point 49 pixels in gives 4.9 + 0.5 and so step 5.
    long long v = static_cast<long long>(Px(position)) * Step();
    if (v < m_min)
        v = m_min;
    else if (v > m_max)
        v = m_max;
    // Moves within the same step neither repaint nor emit.
    if (v == m_value)
        return;
    m_value = int(v);
    repaint();
    // Emitted last, so a slot that reads the slider finds the new value.
    emit valueChanged(m_value);
}

void SettingsSlider::paintEvent(QPaintEvent*)
{
    // Geometry follows the whole widget, so that a partial repaint draws the same picture.
    const QRect area = rect();
    m_groove = Groove(area);
    const long long steps = Steps();
    // No steps: every position sits at the groove's start.
    const double k = steps != 0 ? double(m_groove.right() - m_groove.left()) / double(steps) : 0.0;
    // bottom() - top() is one less than the pixel height, and the 0.5 added below makes up for it:
    // 24 pixels give 23, which puts the 12-pixel handle at 6 and the 2-pixel track at 11, both
    // centred.
    const int height = m_groove.bottom() - m_groove.top();
    const bool enabled = isEnabled();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    QRect handle(0, 0, 0, 0);
    if (enabled) {
        handle = QRect(Px(m_groove.left() + double(m_value / Step()) * k - 6), Px((height - 12) * 0.5 + 0.5),
                       12, 12);
        // Track, bar and ticks stop 4 pixels short of the handle on both sides.
        painter.setClipRegion(QRegion(area).subtracted(QRegion(handle.left() - 4, handle.top(), 20, 12)));
    }

    const int lineTop = Px((height - 2) * 0.5 + 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#3A3A3C"));
    painter.drawRoundedRect(QRect(m_groove.left(), lineTop, m_groove.right() - m_groove.left() + 1, 2), 1, 1);

    const int barLeft = Px(m_default * k + m_groove.left());
    const int barWidth = Px(double((static_cast<long long>(m_value) - m_default) / Step()) * k);
    painter.setBrush(QColor(enabled ? "#007AFF" : "#518ac9"));
    // The width is negative when the value lies below the default; normalized() turns that into a
    // bar to the left of it.
    painter.drawRoundedRect(QRect(barLeft, lineTop, barWidth, 2).normalized(), 1, 1);

    if (m_ticksVisible) {
        QPainterPath ticks;
        ticks.setFillRule(Qt::WindingFill);
        const int tickTop = Px((height - 6) * 0.5 + 0.5);
        for (int t : m_ticks)
            ticks.addRoundedRect(QRectF(Px(m_groove.left() + t * k - 1), tickTop, 2, 6), 1, 1);
        painter.fillPath(ticks, QColor("#636366"));
    }

    // The handle lies inside the area that was clipped out, so clipping ends before it is drawn.
    painter.setClipping(false);
    if (enabled) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor("#FFFFFF"), 4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRoundedRect(handle, 8, 8);
    }
}

void SettingsSlider::changeEvent(QEvent* event)
{
    QAbstractSlider::changeEvent(event);
    // The enabled state decides whether there is a handle and which colour the bar has.
    if (event->type() == QEvent::EnabledChange)
        repaint();
}
