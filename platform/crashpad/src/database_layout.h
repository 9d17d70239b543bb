#pragma once

// Where a database keeps its reports; shared by the database and the crash-time writer.

namespace crashpad {
namespace layout {

constexpr const char c_new[] = "new";
constexpr const char c_pending[] = "pending";
constexpr const char c_completed[] = "completed";
constexpr const char c_settings[] = "settings.dat";
constexpr const char c_reportExtension[] = ".dmp";
constexpr int c_uuidLength = 36;

} // namespace layout
} // namespace crashpad
