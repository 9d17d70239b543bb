#pragma once

// A folder of a test's own: made fresh under /tmp (short, so that the sockets made in it stay
// within the length of a socket path) with the mode 0700, and removed with everything in it when
// the object goes, unless it is kept.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class TempFolder
{
public:
    // "/tmp/<prefix>-XXXXXX"; Path() is empty when it could not be made.
    explicit TempFolder(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]))
            m_Path = pattern;
    }
    ~TempFolder()
    {
        if (!m_Kept)
            Remove();
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_Path; }
    // "<path>/<relative>".
    std::string operator/(const std::string& relative) const { return m_Path + "/" + relative; }
    // Left in place when the object goes, for whoever reads what a failed test wrote there.
    void Keep() { m_Kept = true; }
    // Removes it with everything in it now; true when it is gone.
    bool Remove()
    {
        std::error_code error;
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, error);
        return !error;
    }

private:
    std::string m_Path;
    bool m_Kept = false;
};

} // namespace test_support
