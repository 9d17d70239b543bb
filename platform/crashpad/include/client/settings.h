#pragma once

// Settings of a crash-report database, kept in a file of the database folder.

#include "base/files/file_path.h"

namespace crashpad {

class Settings
{
public:
    explicit Settings(base::FilePath file) : m_file(std::move(file)) {}

    // Whether reports may be uploaded; off until switched on. False when it cannot be read.
    bool GetUploadsEnabled(bool* enabled) const;
    // Replaces the file in one step; false when it cannot be written.
    bool SetUploadsEnabled(bool enabled);

private:
    base::FilePath m_file;
};

} // namespace crashpad
