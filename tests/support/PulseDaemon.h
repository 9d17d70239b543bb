#pragma once

// A private PulseAudio daemon on a socket in a test's folder, stopped when the object goes; not
// started when the daemon cannot run here.

#include "Process.h"

#include <string>

namespace test_support {

class PulseDaemon
{
public:
    explicit PulseDaemon(const std::string& folder);

    // Whether pulseaudio is installed at all.
    static bool Installed();
    // Waits (generously) for its socket; false when it never came.
    bool Ready();
    // The value of PULSE_SERVER for its clients.
    std::string Server() const { return "unix:" + m_Socket; }

private:
    std::string m_Socket;
    Process m_Daemon;
};

} // namespace test_support
