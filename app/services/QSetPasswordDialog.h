#pragma once

// A password prompt of the prompt windows' family, kept above other windows and centred on the
// first screen. Nothing in the application opens it.

#include "dialogs/QFocusDialog.h"

#include <QString>

class QLineEdit;

class QSetPasswordDialog : public QFocusDialog
{
    Q_OBJECT

public:
    explicit QSetPasswordDialog(QWidget* parent = nullptr);

    QString Password() const;

private:
    QLineEdit* m_password;
};
