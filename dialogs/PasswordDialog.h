#pragma once

// Asks for a camera's password. The camera's identifier travels through to the answer; a
// password the camera just refused can be shown in a red wrong-password state; Connect stays
// disabled while the field is empty.

#include "dialogs/BaseDialog.h"

#include <memory>

class Ui_PasswordInput;

class PasswordDialog : public BaseDialog
{
    Q_OBJECT
public:
    PasswordDialog(const QString& id, const QString& text, QWidget* parent = nullptr);
    PasswordDialog(const QString& id, const QString& text, const QString& rejectedPassword, bool remember,
                   QWidget* parent = nullptr);
    ~PasswordDialog() override;

    static PasswordDialog* Sheet(const QString& id, const QString& text, QWidget* parent,
                                 const QString& rejectedPassword = QString(), bool remember = false);

signals:
    void finished(int result, QString id, QString password, bool remember_password);

public slots:
    void onTextEdited(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void onFinished(int result);

private:
    QString m_Id;
    QPushButton* m_Connect = nullptr;
    std::unique_ptr<Ui_PasswordInput> m_Form;
};
