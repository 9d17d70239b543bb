/*
 * Hands log records to the process-wide logger and decides which protocol texts are worth one. The
 * filter first parses a text to learn its command name; only a settings poll then takes the lock
 * and is compared with, and may replace, the text kept for its direction.
 */
#include "control/ControlLog.h"

#include "base/utils_CWLogManager.h"
#include "control/Json.h"

namespace cameraman {

namespace {

bool IsSettingsPoll(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    // A text that does not parse counts as no poll, so it is logged every time.
    if (document.HasParseError() || !document.IsObject())
        return false;
    const auto command = document.FindMember("command");
    if (command == document.MemberEnd() || !command->value.IsString())
        return false;
    const std::string name(command->value.GetString(), command->value.GetStringLength());
    return name == "get_settings" || name == "get_settings_result";
}

} // namespace

void LogInfo(const std::string& text) noexcept
{
    strnlog(logrec_info, text.data(), static_cast<unsigned long>(text.size()));
}

bool CPollLogFilter::ShouldLog(EDirection direction, const std::string& json)
{
    if (!IsSettingsPoll(json))
        return true;
    std::lock_guard<std::mutex> locker(m_lock);
    std::string& last = m_last[direction == Sent ? 0 : 1];
    if (last == json)
        return false;
    last = json;
    return true;
}

void CPollLogFilter::Reset()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_last[0].clear();
    m_last[1].clear();
}

} // namespace cameraman
