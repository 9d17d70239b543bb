/*
 * Keeps the upload choice as one line of text, "uploads_enabled=1" or "uploads_enabled=0", which
 * is read from the file at each query and replaced as a whole at each change.
 */
#include "client/settings.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace crashpad {

namespace {
constexpr const char c_uploadsKey[] = "uploads_enabled=";
}

bool Settings::GetUploadsEnabled(bool* enabled) const
{
    *enabled = false;
    std::ifstream in(m_file.value());
    if (!in) {
        // Never written: uploads are off.
        return access(m_file.value().c_str(), F_OK) != 0 && errno == ENOENT;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The first line with the key decides; a value other than "1" means off.
        if (line.rfind(c_uploadsKey, 0) == 0) {
            *enabled = line.substr(sizeof c_uploadsKey - 1) == "1";
            return true;
        }
    }
    return true;
}

bool Settings::SetUploadsEnabled(bool enabled)
{
    const std::string temporary = m_file.value() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << c_uploadsKey << (enabled ? '1' : '0') << '\n';
        if (!out.flush())
            return false;
    }
    // The rename puts the complete new file in place in one step, so a reader sees either the old
    // choice or the new one.
    if (std::rename(temporary.c_str(), m_file.value().c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace crashpad
