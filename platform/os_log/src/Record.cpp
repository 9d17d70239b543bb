/*
 * Turns log records into single tab-separated lines and back. FormatRecord escapes the text
 * fields, so a raw tab can only be a separator and a line feed can only end a record; ParseRecord
 * splits first and unescapes afterwards, which keeps escaped tabs inside their field.
 */
#include "Record.h"

#include <cstdlib>
#include <vector>

namespace pyxa_os_log {

std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        // Any other escaped character stands for itself, which also turns a double backslash into
        // one.
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::string FormatRecord(const Record& r)
{
    return std::to_string(r.timeUs) + '\t' + std::to_string(r.priority) + '\t' + Escape(r.process) + '\t' +
           std::to_string(r.pid) + '\t' + std::to_string(r.tid) + '\t' + Escape(r.subsystem) + '\t' +
           Escape(r.category) + '\t' + Escape(r.message);
}

namespace {
bool Number(const std::string& s, long long& out)
{
    // Twenty characters fit the longest 64-bit value, -9223372036854775808.
    if (s.empty() || s.size() > 20)
        return false;
    char* end = nullptr;
    out = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0';
}
} // namespace

// Leaves `out` untouched when the line is rejected, since values are stored only after the checks
// pass.
bool ParseRecord(const std::string& line, Record& out)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // After seven fields the rest of the line is the message, even if it contains raw tabs.
        if (fields.size() == 7 || tab == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    long long time = 0, priority = 0, pid = 0, tid = 0;
    if (fields.size() != 8 || !Number(fields[0], time) || !Number(fields[1], priority) || priority < 0 ||
        priority > 7 || !Number(fields[3], pid) || !Number(fields[4], tid))
        return false;
    out.timeUs = time;
    out.priority = static_cast<int>(priority);
    out.process = Unescape(fields[2]);
    out.pid = static_cast<long>(pid);
    out.tid = static_cast<long>(tid);
    out.subsystem = Unescape(fields[5]);
    out.category = Unescape(fields[6]);
    out.message = Unescape(fields[7]);
    return true;
}

} // namespace pyxa_os_log
