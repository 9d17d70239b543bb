#pragma once

// Records of the application shell, through the process-wide log call.

#include "base/utils_CWLogManager.h"

#include <QString>

namespace shell {

// Never throws; a record that cannot be built is dropped.
void Log(const QString& text, logrec level = logrec_info) noexcept;

} // namespace shell
