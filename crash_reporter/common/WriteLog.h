#pragma once

// The Qt programs' log call for Qt texts.

#include "base/utils_CWLogManager.h"

#include <QString>

// Hands the text, as UTF-8, to the process-wide log call at `level`.
void WriteLog(const QString& text, logrec level = logrec_info);
