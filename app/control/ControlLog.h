#pragma once

// Information-level records of the control protocol, through the process-wide log call.

#include <mutex>
#include <string>

namespace cameraman {

// Never throws; a record that cannot be built is dropped.
void LogInfo(const std::string& text) noexcept;

// Keeps a connection's log free of the settings polls that only repeat themselves: the client
// asks for the colour temperature (and a lens) twice a second, and the camera mostly answers the
// same. A "get_settings" request, or a "get_settings_result", that is the same text as the last
// one in its direction is not logged again; the first one and every change are. Any thread.
class CPollLogFilter
{
public:
    enum EDirection
    {
        Sent = 0,
        Received = 1,
    };

    // Whether to log this message, a JSON text, going in that direction.
    bool ShouldLog(EDirection direction, const std::string& json);
    // A new connection logs its first poll again.
    void Reset();

private:
    std::mutex m_lock;
    std::string m_last[2];
};

} // namespace cameraman
