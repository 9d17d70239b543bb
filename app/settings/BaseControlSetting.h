#pragma once

// The base of every widget that shows one camera control: it keeps the control alive, is the
// control's observer, polls it while the widget is visible and reports values to the page.

#include "discovery/ICameraDevice.h"

#include <QObject>
#include <QWidget>

#include <memory>

// Receives the timer events of a BaseControlSetting, which is not a QObject itself.
class TimerObject : public QObject
{
    Q_OBJECT
public:
    class IObserver
    {
    public:
        virtual void OnTimer() = 0;

    protected:
        ~IObserver() = default;
    };

    explicit TimerObject(IObserver* observer) : m_pObserver(observer) {}

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    IObserver* m_pObserver;
};

class BaseControlSetting : public ICameraDevice::IControl::IObserver, public TimerObject::IObserver
{
public:
    using ControlP = std::shared_ptr<ICameraDevice::IControl>;

    // Told of the values a widget shows; the settings page hides and shows dependent controls.
    class IObserver
    {
    public:
        // userAction: the user changed the value on the widget (false: the camera or a report).
        virtual void OnControlValueChanged(int controlId, const ICameraDevice::CValue& value,
                                           bool userAction) = 0;

    protected:
        ~IObserver() = default;
    };

    static constexpr int c_PollIntervalMs = 250;

    // Becomes the control's observer before a derived constructor runs.
    BaseControlSetting(ControlP control, IObserver* observer);
    ~BaseControlSetting() override;

    BaseControlSetting(const BaseControlSetting&) = delete;
    BaseControlSetting& operator=(const BaseControlSetting&) = delete;

    // The control has, or may have, a new value.
    void OnControlUpdated() override {}
    virtual void SetVisible(bool visible) = 0;
    // Reports the value shown to the observer.
    virtual void NotifyObserver() {}
    // Writes the value shown to the control; true when it was handed on.
    virtual bool ApplyValue() = 0;
    virtual void Poll();
    void OnTimer() override;

    int GetControlId() const { return m_controlId; }
    void SetControlId(int id) { m_controlId = id; }
    const ControlP& GetControl() const { return m_control; }
    bool IsPolling() const { return m_timerId != -1; }

protected:
    ControlP m_control;
    int m_controlId = -1;
    TimerObject m_timerObject;
    int m_timerId = -1;
    IObserver* m_pObserver;
};

// A control setting that is a widget: refreshes its control when shown and polls it every 250 ms
// while visible.
class WidgetControlSetting : public QWidget, public BaseControlSetting
{
    Q_OBJECT
public:
    WidgetControlSetting(ControlP control, BaseControlSetting::IObserver* observer, QWidget* parent);

    void SetVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};
