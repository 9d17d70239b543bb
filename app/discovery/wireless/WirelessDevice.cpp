/*
 * Turns a settings snapshot into camera controls and serves their reads and writes.
 * updateControls() builds the control map from the provider's settings. From then on a control's
 * Request() goes through the device to the provider, looks its setting up afresh by name, and
 * either reads from that setting or packs the caller's bytes into a SettingValue for SetSetting().
 * Controls are shared with holders outside, so a control leaving the map first passes through
 * Release(), which cuts its pointer to the device.
 */
#include "discovery/wireless/WirelessDevice.h"

#include <QDebug>

#include <cstring>
#include <utility>

namespace wireless {

namespace {

using CValue = ICameraDevice::CValue;

// Copies instead of casting, since the caller's bytes need not be aligned for T. The size must
// have been checked before.
template <class T> SettingValue Read(const void* data)
{
    T v;
    std::memcpy(&v, data, sizeof(T));
    return SettingValue(v);
}

// The setting value a write of that control type carries, read from the start of data. False for
// the types a network setting cannot take, and when size is short of the value (never read past
// the caller's buffer).
bool MakeSettingValue(int type, const void* data, int size, SettingValue& out)
{
    int needed = 0;
    switch (type) {
    case CValue::UInt8:
        needed = sizeof(unsigned char);
        break;
    case CValue::UInt16:
        needed = sizeof(unsigned short);
        break;
    case CValue::Int32:
        needed = sizeof(std::int32_t);
        break;
    case CValue::Double:
        needed = sizeof(double);
        break;
    case CValue::Aperture:
        needed = sizeof(aperture);
        break;
    case CValue::Zoom:
        needed = sizeof(zoom);
        break;
    case CValue::Shutter:
        needed = sizeof(shutter);
        break;
    case CValue::PanTilt:
        needed = sizeof(PanTiltControl);
        break;
    case CValue::Point:
        needed = sizeof(PointControl);
        break;
    default:
        return false;
    }
    // Only a short buffer is refused. A longer one passes and its tail is ignored: 12 bytes for an
    // 8-byte PanTiltControl use the first 8.
    if (!data || size < needed)
        return false;
    switch (type) {
    case CValue::UInt8:
        out = Read<unsigned char>(data);
        break;
    case CValue::UInt16:
        out = Read<unsigned short>(data);
        break;
    case CValue::Int32:
        out = Read<std::int32_t>(data);
        break;
    case CValue::Double:
        out = Read<double>(data);
        break;
    case CValue::Aperture:
        out = Read<aperture>(data);
        break;
    case CValue::Zoom:
        out = Read<zoom>(data);
        break;
    case CValue::Shutter:
        out = Read<shutter>(data);
        break;
    case CValue::PanTilt:
        out = Read<PanTiltControl>(data);
        break;
    // Only Point gets here, because the first switch has already turned away the types it doesn't
    // list. A new type needs a case in both switches, or it would be read as a PointControl.
    default:
        out = Read<PointControl>(data);
        break;
    }
    return true;
}

} // namespace

Device::Control::Control(std::string name, int type, std::string settingName, Device* device)
    : IControl(name, type, ControlNameToId(name)), m_pDevice(device),
      m_SettingName(QString::fromStdString(settingName))
{
}

bool Device::Control::Request(int op, void* data, int size)
{
    if (!m_pDevice)
        return false;
    // Looked up on each call, so a control whose setting has vanished from the provider fails
    // writes as well as reads.
    const auto setting = m_pDevice->GetSetting(m_SettingName);
    if (!setting)
        return false;
    // A negative size becomes a huge one, which no setting accepts.
    const auto n = static_cast<std::size_t>(size);
    switch (op) {
    case GetCurrent:
        return setting->GetCurrent(data, n);
    case GetMin:
        return setting->GetMin(data, n);
    case GetMax:
        return setting->GetMax(data, n);
    case GetStep:
        return setting->GetStep(data, n);
    case GetDefault:
        return setting->GetDefault(data, n);
    case GetDisabledMask:
        return setting->GetDisabledMask(data, n);
    case GetHiddenMask:
        return setting->GetHiddenMask(data, n);
    // The bytes are read by the control's own type, not by the setting's. True means the value was
    // handed to the provider, which reports no result back.
    case SetCurrent: {
        SettingValue value;
        if (!MakeSettingValue(m_Type, data, size, value) || !m_pDevice->m_pSettingsProvider)
            return false;
        m_pDevice->m_pSettingsProvider->SetSetting(m_SettingName, value);
        return true;
    }
    default:
        return false;
    }
}

Device::Device(QString name, IDeviceObserver* settingsProvider, ICameraDevice::IObserver* observer)
    : ICameraDevice(nullptr), m_Name(std::move(name)), m_pSettingsProvider(settingsProvider),
      m_pObserver(observer)
{
}

Device::~Device()
{
    for (const auto& entry : m_Controls)
        Release(entry.second);
}

void Device::Release(const ControlP& control)
{
    if (auto* own = dynamic_cast<Control*>(control.get()))
        own->m_pDevice = nullptr;
}

// The result shares ownership of the setting, so it stays valid after the local snapshot is gone.
std::shared_ptr<const ISetting> Device::GetSetting(const QString& name) const
{
    if (!m_pSettingsProvider)
        return nullptr;
    const cameraman::SettingsMap settings = m_pSettingsProvider->GetSettings();
    const auto it = settings.find(name.toStdString());
    return it == settings.end() ? nullptr : it->second;
}

// Compares both ways: a setting without a control gains one, and what is left in unseen has lost
// its setting. With controls for brightness and zoom and a snapshot holding only brightness,
// unseen ends as zoom, which is removed. Without a provider the controls stay as they are. The
// device observer isn't called; the caller learns of a change from the result.
bool Device::updateControls()
{
    if (!m_pSettingsProvider)
        return false;
    const cameraman::SettingsMap settings = m_pSettingsProvider->GetSettings();
    Controls unseen = m_Controls;
    bool changed = false;
    for (const auto& entry : settings) {
        // A null entry counts as missing, so a control it had before stays in unseen and is
        // removed below.
        if (!entry.second)
            continue;
        const ControlId id = ControlNameToId(entry.first);
        if (m_Controls.find(id) == m_Controls.end()) {
            qDebug().noquote() << "[Device::updateControls] Added control: " +
                                      QString::fromStdString(entry.first) + " with type " +
                                      QString::fromStdString(CValue::TypeName(entry.second->type));
            m_Controls[id] = std::make_shared<Control>(entry.first, entry.second->type, entry.first, this);
            changed = true;
        }
        unseen.erase(id);
    }
    // Walks the copy, which makes erasing from m_Controls during the loop possible.
    for (const auto& entry : unseen) {
        qDebug().noquote() << "[Device::updateControls] Removed control: " + QString::number(entry.first);
        Release(entry.second);
        m_Controls.erase(entry.first);
        changed = true;
    }
    return changed;
}

// Carries no value: the control's observer has to read the new one through Request().
void Device::OnSettingUpdated(const QString& name)
{
    const auto it = m_Controls.find(ControlNameToId(name.toStdString()));
    if (it != m_Controls.end() && it->second->Observer())
        it->second->Observer()->OnControlUpdated();
}

void Device::OnSettingRemoved(const QString& name)
{
    const auto it = m_Controls.find(ControlNameToId(name.toStdString()));
    if (it == m_Controls.end())
        return;
    // Cut before erasing, as a holder may keep the control. The observer is called last and so
    // finds the control already gone from the map.
    Release(it->second);
    m_Controls.erase(it);
    if (m_pObserver)
        m_pObserver->OnControlsChanged();
}

} // namespace wireless
