/*
 * Builds the log prefix once, at construction: a 70-character name leaves its first 64 characters
 * and the colon.
 */
#include "media/LogEntity.h"

namespace {
constexpr size_t kMaxPrefixChars = 64;
}

ILogEntity::ILogEntity(const std::string& name, const std::string& kind) : m_Name(name)
{
    const std::string cutName = name.substr(0, kMaxPrefixChars);
    m_Prefix = cutName + ":" + kind.substr(0, kMaxPrefixChars - cutName.size());
}
