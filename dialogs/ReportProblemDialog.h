#pragma once

// The problem-report form: name, e-mail address, description and whether to attach the logs.
// Ok checks the fields and, when all are good, emits accepted() and stays open: the program
// that listens sends the report and closes the form.

#include "dialogs/BaseDialog.h"

#include <memory>

class Ui_ReportProblemDialog;

class ReportProblemDialog : public BaseDialog
{
    Q_OBJECT
public:
    ReportProblemDialog(const QString& name, const QString& email, const QString& description, bool sendLogs,
                        QWidget* parent = nullptr);
    ~ReportProblemDialog() override;

    QString GetName() const;
    QString GetEmail() const;
    QString GetDescription() const;
    bool GetSendLogs() const;

    static ReportProblemDialog* Sheet(const QString& name, const QString& email, const QString& description,
                                      bool sendLogs);

public slots:
    void accept() override;

private:
    std::unique_ptr<Ui_ReportProblemDialog> m_Form;
};
