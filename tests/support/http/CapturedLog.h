#pragma once

// Every record of the process-wide log call while one of these exists, so that a test can check
// what was logged and that no secret was.

#include "base/utils_CWLogManager.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace pyxa_test {

struct SLogRecord
{
    logrec level;
    QString text;
};

class CCapturedLog : private utils::CWLogManager::IObserver
{
public:
    CCapturedLog();
    ~CCapturedLog();

    std::vector<SLogRecord> Records() const;
    QStringList Lines() const;
    // Whether a line contains `text`, or a line is exactly it.
    bool Contains(const QString& text) const;
    bool HasLine(const QString& line) const;
    // Whether any record holds any of these texts (empty texts are ignored).
    bool ContainsAnyOf(const QStringList& secrets) const;
    void Clear();

private:
    void MakeRecord(logrec level, const wchar_t* text, unsigned long length) override;
    void Flush() override {}

    mutable std::mutex m_lock;
    std::vector<SLogRecord> m_records;
    std::unique_ptr<utils::CWLogManager> m_manager;
};

} // namespace pyxa_test
