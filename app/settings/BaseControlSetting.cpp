#include "settings/BaseControlSetting.h"

#include <utility>

void TimerObject::timerEvent(QTimerEvent*)
{
    m_pObserver->OnTimer();
}

BaseControlSetting::BaseControlSetting(ControlP control, IObserver* observer)
    : m_control(std::move(control)), m_timerObject(this), m_pObserver(observer)
{
    m_control->SetObserver(this);
}

BaseControlSetting::~BaseControlSetting()
{
    // Clear the slot only while it is ours: a widget built later for the same control has taken
    // it over and must keep hearing of new values.
    if (m_control->Observer() == static_cast<ICameraDevice::IControl::IObserver*>(this))
        m_control->ResetObserver();
}

void BaseControlSetting::Poll()
{
    m_control->Refresh();
}

void BaseControlSetting::OnTimer()
{
    m_control->Refresh();
}

WidgetControlSetting::WidgetControlSetting(ControlP control, BaseControlSetting::IObserver* observer,
                                           QWidget* parent)
    : QWidget(parent), BaseControlSetting(std::move(control), observer)
{
}

void WidgetControlSetting::SetVisible(bool visible)
{
    setVisible(visible);
}

void WidgetControlSetting::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Show a current value at once rather than after the first tick.
    m_control->Refresh();
    if (m_timerId == -1) {
        const int id = m_timerObject.startTimer(c_PollIntervalMs, Qt::CoarseTimer);
        if (id != 0) // 0: no timer could be made
            m_timerId = id;
    }
}

void WidgetControlSetting::hideEvent(QHideEvent* event)
{
    if (m_timerId != -1) {
        m_timerObject.killTimer(m_timerId);
        m_timerId = -1;
    }
    QWidget::hideEvent(event);
}
