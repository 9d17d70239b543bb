/*
 * Gives a test a uniquely named directory that lasts as long as the object and is deleted by its
 * destructor.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh folder under the temporary folder, removed with everything in it.
class CTempFolder
{
public:
    CTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "crashpad-test-XXXXXX").string();
        // mkdtemp fills in the X's in place; on failure m_path stays empty.
        if (mkdtemp(&pattern[0]) != nullptr)
            m_path = pattern;
    }
    ~CTempFolder()
    {
        // With an error code, a failed removal does not throw from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
