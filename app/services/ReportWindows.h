#pragma once

// What the problem report shows and keeps in the application: the styled report form and
// message sheets, and the report's entries in the application's settings.

#include "services/QLogSender.h"

class CReportWindows : public IReportWindows
{
public:
    QDialog* CreateReportForm(const SReportInfo& info) override;
    SReportInfo FormValues(QDialog* form) const override;
    QDialog* Sheet(const QString& title, const QString& text, int kind, QWidget* parent) override;
};

class CReportSettings : public IReportSettings
{
public:
    SReportInfo GetReportInfo() const override;
    void SetReportInfo(const SReportInfo& info) override;
};
