// A private home for the application program and the services it talks to: runtime, home, data
// and config folders in a folder of the test's own (a TempFolder), the settings that make the program connect
// `lastUsedCamera` as soon as it is announced without asking anything first, and the environment
// that points the program and the services there (offscreen, with a system log of its own).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

struct SAppSandbox
{
    std::string root;
    std::vector<std::string> environment;
};

// Fills `root`, which exists; false when a folder could not be made there.
inline bool MakeAppSandbox(const std::string& root, const std::string& lastUsedCamera, SAppSandbox& out)
{
    namespace fs = std::filesystem;
    if (root.empty())
        return false;
    out.root = root;
    std::error_code ec;
    for (const char* d : {"run", "home", "data", "config/vendraco"})
        fs::create_directories(out.root + "/" + d, ec);
    fs::permissions(out.root + "/run", fs::perms::owner_all, ec);
    std::ofstream(out.root + "/config/vendraco/Pyxa Webcam App.conf")
        << "[General]\nExplanationShowed=true\nMixpanelAllowed=false\nLastUsedCamera=" << lastUsedCamera
        << "\n";
    out.environment = {"PYXA_RUNTIME_DIR=" + out.root + "/run",
                       "XDG_RUNTIME_DIR=" + out.root + "/run",
                       "HOME=" + out.root + "/home",
                       "XDG_DATA_HOME=" + out.root + "/data",
                       "XDG_CONFIG_HOME=" + out.root + "/config",
                       "PYXA_SYSTEM_LOG=" + out.root + "/system.log",
                       "QT_QPA_PLATFORM=offscreen"};
    return !ec;
}

} // namespace test_support
