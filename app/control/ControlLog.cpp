#include "control/ControlLog.h"

#include "base/utils_CWLogManager.h"

namespace cameraman {

void LogInfo(const std::string& text) noexcept
{
    strnlog(logrec_info, text.data(), static_cast<unsigned long>(text.size()));
}

} // namespace cameraman
