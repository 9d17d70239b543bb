#pragma once

#include "base/files/file_path.h"

#include <string>

namespace crashpad {

class ToolSupport
{
public:
    // Command-line arguments are already native paths here.
    static base::FilePath::StringType CommandLineArgumentToFilePathStringType(const std::string& arg)
    {
        return arg;
    }
};

} // namespace crashpad
