#pragma once

// Fake camera controls and devices for the settings widgets' tests. A FakeControl answers reads
// from values a test sets and records every request, so a test can prove that a widget wrote
// exactly once, or not at all.

#include "base/utils_CWLogManager.h"
#include "discovery/ICameraDevice.h"
#include "settings/BaseControlSetting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace settingstest {

using IControl = ICameraDevice::IControl;
using CValue = ICameraDevice::CValue;

// The size of a control's value: the carried types', and the composite values'.
int ValueSize(int32_t type);

class FakeControl : public IControl
{
public:
    struct Call
    {
        int op;
        int size;
        // The bytes written (SetCurrent) or returned (reads); empty for a refused read.
        std::vector<uint8_t> bytes;
        bool result;
    };

    // A USB camera's control calls its observer from Refresh and refuses the option masks; a
    // network camera's control does nothing on Refresh and answers the masks.
    enum class Kind
    {
        Usb,
        Network,
    };

    FakeControl(ControlId id, int32_t type, Kind kind = Kind::Usb, std::string name = std::string());

    template <class V>
    static std::shared_ptr<FakeControl> Make(ControlId id, int32_t type, V current, V min, V max, V step,
                                             V def, Kind kind = Kind::Usb)
    {
        auto c = std::make_shared<FakeControl>(id, type, kind);
        c->SetAll(current, min, max, step, def);
        return c;
    }

    // Sets the value a read of `op` returns; its size must be the control's value size.
    template <class V> void Set(int op, V v)
    {
        std::vector<uint8_t> bytes(sizeof(V));
        std::memcpy(bytes.data(), &v, sizeof(V));
        m_values[op] = bytes;
    }
    template <class V> void SetAll(V current, V min, V max, V step, V def)
    {
        Set(GetCurrent, current);
        Set(GetMin, min);
        Set(GetMax, max);
        Set(GetStep, step);
        Set(GetDefault, def);
    }
    template <class V> void SetCurrentValue(V v) { Set(GetCurrent, v); }
    template <class V> void SetRange(V min, V max)
    {
        Set(GetMin, min);
        Set(GetMax, max);
    }

    // Reads of that operation fail and leave the buffer alone.
    void Refuse(int op) { m_refused[op] = true; }
    void Allow(int op) { m_refused.erase(op); }
    // Whether SetCurrent is accepted; an accepted write becomes the current value.
    void AcceptWrites(bool accept) { m_acceptWrites = accept; }
    // As a network camera: an accepted write is handed on, and the current value changes only when
    // the camera confirms it (ConfirmWrite), some time after the write returned.
    void DeferWrites(bool defer) { m_deferWrites = defer; }
    // The camera takes the last deferred write and reports it; false when none waits.
    bool ConfirmWrite();
    // Option masks for the operations 8 and 9 (network controls).
    void SetMasks(uint32_t disabled, uint32_t hidden);

    // The camera reports a change: the observer re-reads the control.
    void Notify();

    void Refresh() override;
    bool Request(int op, void* data, int size) override;

    const std::vector<Call>& Calls() const { return m_calls; }
    std::vector<Call> Writes() const;
    void ClearCalls() { m_calls.clear(); }
    int RefreshCount() const { return m_refreshes; }
    // The value of the n-th write (from the end with a negative n).
    template <class V> V Written(int n = -1) const
    {
        const auto writes = Writes();
        const auto& w = writes.at(n < 0 ? writes.size() + n : std::size_t(n));
        V v{};
        std::memcpy(&v, w.bytes.data(), std::min(sizeof(V), w.bytes.size()));
        return v;
    }

private:
    Kind m_kind;
    int m_size;
    std::map<int, std::vector<uint8_t>> m_values;
    std::map<int, bool> m_refused;
    bool m_acceptWrites = true;
    bool m_deferWrites = false;
    std::optional<std::vector<uint8_t>> m_deferred;
    std::optional<uint32_t> m_disabledMask;
    std::optional<uint32_t> m_hiddenMask;
    std::vector<Call> m_calls;
    int m_refreshes = 0;
};

class FakeDevice : public ICameraDevice
{
public:
    // A network device keeps its observer; a USB device ignores it.
    explicit FakeDevice(bool network = true) : m_network(network) {}

    void Add(const ControlP& control) { m_Controls[control->Id()] = control; }
    void Remove(ControlId id) { m_Controls.erase(id); }
    // The next updateControls replaces the control map with this one and reports a change.
    void StageControls(Controls controls) { m_staged = std::move(controls); }
    // The camera dropped a setting: tells the observer, as a network device does.
    void FireControlsChanged();

    bool updateControls() override;
    void SetObserver(IObserver* observer) override;

    IObserver* Observer() const { return m_observer; }
    int UpdateCount() const { return m_updates; }

private:
    bool m_network;
    std::optional<Controls> m_staged;
    IObserver* m_observer = nullptr;
    int m_updates = 0;
};

// Records every value a widget reports to its page.
class RecordingObserver : public BaseControlSetting::IObserver
{
public:
    struct Report
    {
        int controlId;
        CValue value;
        bool userAction;
    };

    void OnControlValueChanged(int controlId, const CValue& value, bool userAction) override
    {
        m_reports.push_back({controlId, value, userAction});
    }

    std::vector<Report> m_reports;
};

// Collects the process's log records while it lives.
class LogCapture : public utils::CWLogManager::IObserver
{
public:
    LogCapture() : m_manager(this) {}
    void MakeRecord(logrec level, const wchar_t* text, unsigned long length) override;
    void Flush() override {}
    std::vector<std::string> Lines();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    utils::CWLogManager m_manager;
};

} // namespace settingstest
