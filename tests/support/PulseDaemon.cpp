/*
 * Starts a PulseAudio daemon whose socket, home and runtime folders all lie in the given folder,
 * and polls for the socket file to learn when clients can come.
 */
#include "PulseDaemon.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {
constexpr const char* c_Program = "/usr/bin/pulseaudio";
}

// m_Socket is declared before m_Daemon, so it is already set when the arguments use it. Staying in
// the foreground keeps the daemon the direct child that Process signals and reaps.
PulseDaemon::PulseDaemon(const std::string& folder)
    : m_Socket(folder + "/pulse.sock"),
      m_Daemon({c_Program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                "--log-level=error", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + m_Socket},
               {"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder, "PULSE_RUNTIME_PATH=" + folder + "/pulse",
                "XDG_CONFIG_HOME=" + folder + "/config"})
{
}

bool PulseDaemon::Installed()
{
    return access(c_Program, X_OK) == 0;
}

bool PulseDaemon::Ready()
{
    if (!m_Daemon.Started())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (stat(m_Socket.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace test_support
