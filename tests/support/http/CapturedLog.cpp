/*
 * Collects log records through an observer registered with a log manager that lives as long as the
 * object. MakeRecord stores under the lock, and the queries search a copy, so logging is not held
 * up while they compare.
 */
#include "CapturedLog.h"

namespace pyxa_test {

// The cast is made here because the observer base is private and make_unique could not convert to
// it.
CCapturedLog::CCapturedLog()
    : m_manager(std::make_unique<utils::CWLogManager>(static_cast<utils::CWLogManager::IObserver*>(this)))
{
}

CCapturedLog::~CCapturedLog()
{
    // Released while the lock and the records that MakeRecord uses still exist.
    m_manager.reset();
}

void CCapturedLog::MakeRecord(logrec level, const wchar_t* text, unsigned long length)
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_records.push_back({level, QString::fromWCharArray(text, static_cast<int>(length))});
}

std::vector<SLogRecord> CCapturedLog::Records() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_records;
}

QStringList CCapturedLog::Lines() const
{
    QStringList lines;
    for (const SLogRecord& record : Records())
        lines.append(record.text);
    return lines;
}

bool CCapturedLog::Contains(const QString& text) const
{
    for (const SLogRecord& record : Records()) {
        if (record.text.contains(text))
            return true;
    }
    return false;
}

bool CCapturedLog::HasLine(const QString& line) const
{
    return Lines().contains(line);
}

bool CCapturedLog::ContainsAnyOf(const QStringList& secrets) const
{
    for (const QString& secret : secrets) {
        // An empty text is contained in every string and would match any record.
        if (!secret.isEmpty() && Contains(secret))
            return true;
    }
    return false;
}

void CCapturedLog::Clear()
{
    std::lock_guard<std::mutex> locker(m_lock);
    m_records.clear();
}

} // namespace pyxa_test
