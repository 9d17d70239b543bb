/*
 * Builds a fixed-size prompt with one masked line and an OK and Cancel pair. The caller has to
 * check the dialog's result, because Password returns whatever was typed even after a cancel.
 */
#include "services/QSetPasswordDialog.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

QSetPasswordDialog::QSetPasswordDialog(QWidget* parent) : QFocusDialog(parent)
{
    setObjectName(QStringLiteral("QSetPasswordDialog"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setFixedSize(400, 131);

    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Enter password:"), this);
    label->setObjectName(QStringLiteral("label"));
    layout->addWidget(label);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_password);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_password->setFocus();

    // Without a screen the move is skipped. On a first screen of 1920 by 1080 at the origin, the
    // 400 by 131 window gets its corner at (760, 474).
    if (const QList<QScreen*> screens = QGuiApplication::screens(); !screens.isEmpty()) {
        QRect geometry(QPoint(), size());
        geometry.moveCenter(screens.first()->geometry().center());
        move(geometry.topLeft());
    }
}

QString QSetPasswordDialog::Password() const
{
    return m_password->text();
}
