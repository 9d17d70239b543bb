#pragma once

// The styled message box: a title, a message, an icon and the buttons of its kind. Exec runs it
// modally and returns the result code; Sheet opens a self-deleting one and returns at once, its
// answer arriving with `finished` together with the text set by SetUserData.

#include "dialogs/BaseDialog.h"

class MessageDialog : public BaseDialog
{
    Q_OBJECT
public:
    // The kinds, by the numbers callers pass; any other number shows no icon and no button.
    enum EType : int
    {
        EInfo = 0,     // information, Ok
        EQuestion = 1, // help, Yes and No
        EAlert = 2,    // alert, Ok
        EWait = 3,     // information, no buttons; only the program closes it (done)
        ECancel = 4,   // information, Cancel
        EOkCancel = 5, // information, Ok and Cancel
        EReport = 6,   // alert, "Report" (accepts) and "Ignore" (rejects)
    };

    MessageDialog(const QString& title, const QString& text, EType kind, QWidget* parent);

    void SetUserData(const QString& data) { m_UserData = data; }

    static int Exec(const QString& title, const QString& text, EType kind, QWidget* parent = nullptr);
    // Opens over the active modal dialog when there is one, else over `parent`.
    static MessageDialog* Sheet(const QString& title, const QString& text, EType kind, QWidget* parent,
                                QDialogButtonBox::StandardButton defaultButton = QDialogButtonBox::NoButton);

signals:
    void finished(int result, QString usr_data_);

public slots:
    void reject() override;

private slots:
    void onFinished(int result);

private:
    EType m_Kind;
    QString m_UserData;
};
