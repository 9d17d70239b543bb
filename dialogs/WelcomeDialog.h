#pragma once

// The picture shown once after installation, with the program's name on it, and a way to its
// help article.

#include "dialogs/BaseDialog.h"

#include <memory>

class Ui_WelcomeDialog;

class WelcomeDialog : public BaseDialog
{
    Q_OBJECT
public:
    explicit WelcomeDialog(const QString& helpUrl, QWidget* parent = nullptr);
    ~WelcomeDialog() override;

    static WelcomeDialog* Sheet(const QString& helpUrl);

public slots:
    // Opens the help article; the dialog stays open.
    void onHelpButtonClicked();

private:
    std::unique_ptr<Ui_WelcomeDialog> m_Form;
    QString m_HelpUrl;
};
