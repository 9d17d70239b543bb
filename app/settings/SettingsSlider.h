#pragma once

// A horizontal slider painted by the program: track, a bar from the default to the value, tick
// marks and a ring-shaped handle. It keeps its own range and value, answers the mouse only, and
// reports a value only when the user chose it.

#include <QAbstractSlider>
#include <QRect>

#include <set>

class SettingsSlider : public QAbstractSlider
{
    Q_OBJECT
public:
    explicit SettingsSlider(QWidget* parent = nullptr);

    void setMinimum(int min);
    void setMaximum(int max);
    int minimum() const { return m_min; }
    int maximum() const { return m_max; }
    int value() const { return m_value; }
    void setDefaultValue(int value);
    int defaultValue() const { return m_default; }
    void setStep(int step);
    void setTicksVisible(bool visible);
    bool ticksVisible() const { return m_ticksVisible; }
    // Rebuilds the tick set for at most n ticks.
    void setTickCount(int n);
    int tickCount() const { return m_tickCount; }
    const std::set<int>& ticks() const { return m_ticks; }
    bool isPressed() const { return m_pressed; }

signals:
    // A value chosen by the user; never emitted for a value the program sets. Hides the base
    // class's signal, which keys and the wheel drive.
    void valueChanged(int val);

public slots:
    void setValue(int val);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The step used in divisions: a step below 1 would divide by zero or run backwards.
    int Step() const { return m_step > 0 ? m_step : 1; }
    long long Steps() const;
    // The groove of a widget rectangle: its width less 8 pixels on each side.
    static QRect Groove(const QRect& rect);

    int m_min = 0;
    int m_max = 1;
    int m_value = 1;
    int m_default = 1;
    int m_step = 1;
    bool m_pressed = false;
    bool m_ticksVisible = true;
    int m_tickCount = 0;
    std::set<int> m_ticks;
    QRect m_groove;
};
