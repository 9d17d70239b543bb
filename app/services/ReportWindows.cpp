/*
 * Connects the problem report's interfaces to the application's own dialogs and settings,
 * converting between SReportInfo and the separate values these take.
 */
#include "services/ReportWindows.h"

#include "dialogs/MessageDialog.h"
#include "dialogs/ReportProblemDialog.h"
#include "shell/PWASettings.h"

QDialog* CReportWindows::CreateReportForm(const SReportInfo& info)
{
    // Created without a parent, so no parent widget will delete it.
    return new ReportProblemDialog(info.name, info.email, info.description, info.sendLogs, nullptr);
}

SReportInfo CReportWindows::FormValues(QDialog* form) const
{
    // The cast is unchecked: the form must be one that CreateReportForm made.
    const auto* report = static_cast<const ReportProblemDialog*>(form);
    return {report->GetName(), report->GetEmail(), report->GetDescription(), report->GetSendLogs()};
}

QDialog* CReportWindows::Sheet(const QString& title, const QString& text, int kind, QWidget* parent)
{
    // The kind must be the number of a MessageDialog::EType value, as it is not checked here.
    return MessageDialog::Sheet(title, text, static_cast<MessageDialog::EType>(kind), parent);
}

SReportInfo CReportSettings::GetReportInfo() const
{
    SReportInfo info;
    PWASettings().GetReportInfo(info.name, info.email, info.description, info.sendLogs);
    return info;
}

void CReportSettings::SetReportInfo(const SReportInfo& info)
{
    PWASettings().SetReportInfo(info.name, info.email, info.description, info.sendLogs);
}
