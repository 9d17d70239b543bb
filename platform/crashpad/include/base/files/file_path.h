#pragma once

// A file path as the crash-reporting layer takes it: a thin wrapper around the native string.

#include <string>

namespace base {

class FilePath
{
public:
    using StringType = std::string;

    FilePath() = default;
    explicit FilePath(StringType path) : m_path(std::move(path)) {}

    const StringType& value() const { return m_path; }
    bool empty() const { return m_path.empty(); }

    // This path with `component` after one separator.
    FilePath Append(const StringType& component) const
    {
        if (m_path.empty())
            return FilePath(component);
        if (m_path.back() == '/')
            return FilePath(m_path + component);
        return FilePath(m_path + '/' + component);
    }

    bool operator==(const FilePath& other) const { return m_path == other.m_path; }
    bool operator!=(const FilePath& other) const { return m_path != other.m_path; }

private:
    StringType m_path;
};

} // namespace base
