#pragma once

// The camera device of a connected network camera. It keeps no values of its own: every control
// reads the control client's current setting of its name and hands writes back to the client,
// both through the stream session (IDeviceObserver). Used on the main thread only.

#include "control/Setting.h"
#include "discovery/ICameraDevice.h"

#include <QMetaType>
#include <QString>

#include <memory>
#include <string>

namespace wireless {

// Implemented by the stream session over its control client.
class IDeviceObserver
{
public:
    // A snapshot of the client's settings map, copied under the client's settings lock.
    virtual cameraman::SettingsMap GetSettings() = 0;
    // Hands one new setting value to the client, which sends it to the camera.
    virtual void SetSetting(QString name, const SettingValue& value) = 0;

protected:
    // Not deleted through this interface.
    ~IDeviceObserver() = default;
};

class Device : public ICameraDevice
{
    Q_OBJECT
public:
    class Control : public ICameraDevice::IControl
    {
    public:
        Control(std::string name, int type, std::string settingName, Device* device);

        bool Request(int op, void* data, int size) override;

        const QString& SettingName() const { return m_SettingName; }

    private:
        friend class Device;
        // The device drops its controls' back pointers when it lets them go or is destroyed, so a
        // control kept by a holder beyond that fails its requests instead of reaching a freed device.
        Device* m_pDevice;
        QString m_SettingName;
    };

    Device(QString name, IDeviceObserver* settingsProvider, ICameraDevice::IObserver* observer);
    ~Device() override;

    bool updateControls() override;
    void SetObserver(ICameraDevice::IObserver* observer) override { m_pObserver = observer; }

    // The stream session detaches itself before it goes away: the device may be held longer by
    // the camera list and the settings page. Without a provider every read and write fails.
    void SetSettingsProvider(IDeviceObserver* settingsProvider) { m_pSettingsProvider = settingsProvider; }

    // The client's current setting of that name, or null.
    std::shared_ptr<const ISetting> GetSetting(const QString& name) const;
    // Tells the control of that setting, if any, that its value may have changed.
    void OnSettingUpdated(const QString& name);
    // Drops the control of that setting, if any, and tells the device observer.
    void OnSettingRemoved(const QString& name);

    const QString& Name() const { return m_Name; }

private:
    friend class Control;
    void Release(const ControlP& control);

    QString m_Name;
    IDeviceObserver* m_pSettingsProvider;
    ICameraDevice::IObserver* m_pObserver;
};

} // namespace wireless

// Carried by the sessions' queued "connected" reports.
Q_DECLARE_METATYPE(std::shared_ptr<wireless::Device>)
