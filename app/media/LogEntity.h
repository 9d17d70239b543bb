// Log name of a media component: the prefix of its error lines.
#pragma once

#include <string>

class ILogEntity
{
public:
    // Prefix: the name cut to 64 characters, ":", then the kind cut so that name and kind
    // together hold at most 64 characters.
    ILogEntity(const std::string& name, const std::string& kind);
    virtual ~ILogEntity() = default;

    const char* GetPrefix() const { return m_Prefix.c_str(); }
    const char* GetName() const { return m_Name.c_str(); }

private:
    std::string m_Prefix;
    std::string m_Name;
};
