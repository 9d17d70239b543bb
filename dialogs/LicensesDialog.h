#pragma once

// The open-source licences of what the programs are built with, as a page of the library's
// resources.

#include "dialogs/BaseDialog.h"

#include <memory>

class Ui_Licenses;

class LicensesDialog : public BaseDialog
{
    Q_OBJECT
public:
    explicit LicensesDialog(QWidget* parent = nullptr);
    ~LicensesDialog() override;

    static LicensesDialog* Sheet(QWidget* parent = nullptr);

private:
    std::unique_ptr<Ui_Licenses> m_Form;
};
