#pragma once

// The application's log sink: each record as one line in "webcam.log" of the data folder and on
// standard output; debug records also in the debug window's message list.

#include "base/utils_CWLogManager.h"

#include <QFile>
#include <QString>

class QObject;

namespace webcam_log {

class CLogger : public utils::CWLogManager::IObserver
{
public:
    // Size at which the file is moved aside, when the sink is made.
    static constexpr qint64 c_RotateSize = 6291456;

    // Standard output only.
    CLogger();
    // Makes `folder` (ending with "/") when missing and opens its log file; a file of
    // c_RotateSize or more becomes "webcam_old.log" first. `debugWindow` (not owned, may be
    // null) is the debug window: it gets each debug line through its slot AddLogMessage(QString),
    // at once on its own thread and queued from any other; that slot must not log.
    CLogger(const QString& folder, QObject* debugWindow);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // Called under the global log lock, so one record at a time.
    void MakeRecord(logrec level, const wchar_t* text, unsigned long length) override;
    void Flush() override;

private:
    QString m_Folder;
    QObject* m_DebugWindow = nullptr;
    QFile m_File;
};

} // namespace webcam_log
