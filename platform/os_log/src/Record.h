// One line of the system-log file, shared by the writer and the query tool:
//   microseconds since 1970 (UTC) TAB priority TAB process TAB pid TAB tid TAB subsystem TAB
//   category TAB message
// with backslash, tab, carriage return and line feed in the fields escaped as \\ \t \r \n.
#pragma once

#include <cstdint>
#include <string>

namespace pyxa_os_log {

struct Record
{
    int64_t timeUs = 0;
    int priority = 5;
    std::string process;
    long pid = 0;
    long tid = 0;
    std::string subsystem;
    std::string category;
    std::string message;
};

std::string Escape(const std::string& text);
std::string Unescape(const std::string& text);
std::string FormatRecord(const Record& r); // without the line feed
bool ParseRecord(const std::string& line, Record& out);

} // namespace pyxa_os_log
