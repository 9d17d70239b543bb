#pragma once

// The About box: the program's icon and name, its version and its maker.

#include "dialogs/BaseDialog.h"

class AboutDialog : public BaseDialog
{
    Q_OBJECT
public:
    // `title` names the program, `holder` its maker (the copyright holder).
    AboutDialog(const QString& title, const QString& holder, const QString& version,
                QWidget* parent = nullptr);

    static AboutDialog* Sheet(const QString& title, const QString& holder, const QString& version,
                              QWidget* parent = nullptr);
};
