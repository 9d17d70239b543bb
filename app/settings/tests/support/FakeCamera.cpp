/*
 * Stands in for camera controls, a camera device and a log sink in memory, so that widgets can be
 * driven without hardware. A control keeps one byte buffer per read operation; Request serves
 * reads from them, takes writes, and logs the call whatever its result. A deferred write waits
 * apart until ConfirmWrite makes it current and tells the observer. The device swaps in a staged
 * control map when it is asked to update. The log sink guards its lines with a mutex, so records
 * and readers may be on different threads.
 */
#include "FakeCamera.h"

#include "control/Setting.h"

#include <QString>

namespace settingstest {

int ValueSize(int32_t type)
{
    switch (type) {
    case CValue::PanTilt:
        return int(sizeof(PanTiltControl));
    case CValue::Point:
        return int(sizeof(PointControl));
    case CValue::FirmwareVersion:
        return int(sizeof(FirmwareVersionControl));
    case CValue::Zoom:
        return int(sizeof(zoom));
    default:
        return CValue::PayloadSize(type);
    }
}

FakeControl::FakeControl(ControlId id, int32_t type, Kind kind, std::string name)
    : IControl(name.empty() ? ControlIdToString(id) : name, type, id), m_kind(kind), m_size(ValueSize(type))
{
    // Gives the operations from GetCurrent to GetDefault a zeroed buffer of full size, so a read
    // before any Set yields zeros and Request has enough bytes to copy.
    const std::vector<uint8_t> zero(std::size_t(m_size), 0);
    for (int op = GetCurrent; op <= GetDefault; ++op)
        m_values[op] = zero;
}

void FakeControl::SetMasks(uint32_t disabled, uint32_t hidden)
{
    m_disabledMask = disabled;
    m_hiddenMask = hidden;
}

void FakeControl::Notify()
{
    if (m_pObserver)
        m_pObserver->OnControlUpdated();
}

bool FakeControl::ConfirmWrite()
{
    if (!m_deferred)
        return false;
    // The value is stored and the pending write cleared before the observer is told, so an
    // observer that reads at once gets the new value, and a write it defers from the callback
    // isn't wiped.
    m_values[GetCurrent] = *m_deferred;
    m_deferred.reset();
    Notify();
    return true;
}

void FakeControl::Refresh()
{
    ++m_refreshes;
    if (m_kind == Kind::Usb && m_pObserver)
        m_pObserver->OnControlUpdated();
}

bool FakeControl::Request(int op, void* data, int size)
{
    auto* bytes = static_cast<uint8_t*>(data);
    Call call{op, size, {}, false};
    if (op == SetCurrent) {
        if (data && size > 0)
            call.bytes.assign(bytes, bytes + size);
        // The bytes were recorded above, so a refused write still shows in the call list. Deferred
        // writes share one slot: a second one before ConfirmWrite replaces the first.
        call.result = m_acceptWrites && size == m_size;
        if (call.result && m_deferWrites)
            m_deferred = call.bytes;
        else if (call.result)
            m_values[GetCurrent] = call.bytes;
    } else if (op == GetDisabledMask || op == GetHiddenMask) {
        const auto& mask = op == GetDisabledMask ? m_disabledMask : m_hiddenMask;
        call.result = m_kind == Kind::Network && mask && data && size == 4;
        if (call.result) {
            std::memcpy(data, &*mask, 4);
            call.bytes.assign(bytes, bytes + 4);
        }
    } else if (op >= GetCurrent && op <= GetDefault) {
        call.result = !m_refused.count(op) && data && size == m_size;
        if (call.result) {
            std::memcpy(data, m_values[op].data(), std::size_t(size));
            call.bytes = m_values[op];
        }
    }
    // Added last so that the entry carries the outcome. An operation that matched no branch is
    // logged too, with a false result.
    m_calls.push_back(call);
    return call.result;
}

std::vector<FakeControl::Call> FakeControl::Writes() const
{
    // Refused writes are included, so a caller that cares must look at the result.
    std::vector<Call> writes;
    for (const Call& c : m_calls)
        if (c.op == SetCurrent)
            writes.push_back(c);
    return writes;
}

void FakeDevice::FireControlsChanged()
{
    if (m_observer)
        m_observer->OnControlsChanged();
}

bool FakeDevice::updateControls()
{
    ++m_updates;
    if (!m_staged)
        return false;
    // Staging works once: the map is moved out and the slot cleared, so the next call returns
    // false until another map is staged.
    m_Controls = std::move(*m_staged);
    m_staged.reset();
    return true;
}

void FakeDevice::SetObserver(IObserver* observer)
{
    if (m_network)
        m_observer = observer;
}

void LogCapture::MakeRecord(logrec, const wchar_t* text, unsigned long length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(QString::fromWCharArray(text, int(length)).toStdString());
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

} // namespace settingstest
