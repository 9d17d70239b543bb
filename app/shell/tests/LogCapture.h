/*
 * Owns a log manager registered with this object, so records arrive in MakeRecord, which appends
 * them under the mutex that Lines also takes to copy them; All joins that copy.
 */
#pragma once

// Installs itself as the process's log sink while it exists and keeps every record's text.

#include "base/utils_CWLogManager.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class LogCapture : public utils::CWLogManager::IObserver
{
public:
    LogCapture() : m_Manager(std::make_unique<utils::CWLogManager>(this)) {}
    // Ends the registration before the other members go, so no record can reach a half-destroyed
    // object.
    ~LogCapture() { m_Manager.reset(); }

    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines << QString::fromWCharArray(text, static_cast<int>(length));
    }
    void Flush() override {}

    QStringList Lines() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    QString All() const { return Lines().join(QLatin1Char('\n')); }

private:
    mutable std::mutex m_Mutex;
    QStringList m_Lines;
    std::unique_ptr<utils::CWLogManager> m_Manager;
};
