/*
 * Shows a short message with an icon and buttons picked by its kind, on top of BaseDialog. LookOf
 * gives the look of a kind and the constructor applies it; Exec then blocks until the dialog ends,
 * while Sheet returns at once and its dialog deletes itself when finished. A finish is passed on
 * as a second signal that also carries m_UserData.
 */
#include "dialogs/MessageDialog.h"

#include "dialogs/Resources.h"

#include <QApplication>
#include <QPushButton>

namespace {

struct KindLook
{
    const char* icon; // null: an empty icon
    QDialogButtonBox::StandardButtons buttons;
};

KindLook LookOf(MessageDialog::EType kind)
{
    switch (kind) {
    case MessageDialog::EInfo:
        return {":/dialogs/imgs/icon_info.svg", QDialogButtonBox::Ok};
    case MessageDialog::EQuestion:
        return {":/dialogs/imgs/icon_help.svg", QDialogButtonBox::Yes | QDialogButtonBox::No};
    case MessageDialog::EAlert:
        return {":/dialogs/imgs/icon_alert.svg", QDialogButtonBox::Ok};
    case MessageDialog::EWait:
        return {":/dialogs/imgs/icon_info.svg", QDialogButtonBox::NoButton};
    case MessageDialog::ECancel:
        return {":/dialogs/imgs/icon_info.svg", QDialogButtonBox::Cancel};
    case MessageDialog::EOkCancel:
        return {":/dialogs/imgs/icon_info.svg", QDialogButtonBox::Ok | QDialogButtonBox::Cancel};
    case MessageDialog::EReport:
        // No standard buttons: the constructor adds Report and Ignore itself.
        return {":/dialogs/imgs/icon_alert.svg", QDialogButtonBox::NoButton};
    }
    return {nullptr, QDialogButtonBox::NoButton};
}

} // namespace

MessageDialog::MessageDialog(const QString& title, const QString& text, EType kind, QWidget* parent)
    : BaseDialog(parent, QString()), m_Kind(kind)
{
    const KindLook look = LookOf(kind);
    // A null icon still takes up 16 x 16, as SetIcon hides it only for a negative size.
    SetIcon(look.icon ? QIcon(QString::fromLatin1(look.icon)) : QIcon(), QSize(16, 16));
    if (kind == EReport) {
        QPushButton* report = AddButton(QStringLiteral("Report"), QDialogButtonBox::AcceptRole);
        // Set by hand because SetDefaultButton finds only standard buttons.
        report->setDefault(true);
        report->setAutoDefault(true);
        QPushButton* ignore = AddButton(QStringLiteral("Ignore"), QDialogButtonBox::RejectRole);
        ignore->setDefault(false);
        ignore->setAutoDefault(false);
    } else {
        SetStandardButtons(look.buttons);
    }
    SetTitle(title, Qt::AlignCenter);
    SetMessage(text, Qt::AlignCenter);
    connect(this, &QDialog::finished, this, &MessageDialog::onFinished);
    resize(0, 0);
}

int MessageDialog::Exec(const QString& title, const QString& text, EType kind, QWidget* parent)
{
    MessageDialog dialog(title, text, kind, parent);
    // BaseDialog drops a parent that is not visible, so this asks the dialog rather than the
    // argument.
    if (dialog.parentWidget() == nullptr)
        dialog.SetIcon(dialogs::kAppIconResource, dialogs::kAppIconSize);
    return dialog.exec();
}

MessageDialog* MessageDialog::Sheet(const QString& title, const QString& text, EType kind, QWidget* parent,
                                    QDialogButtonBox::StandardButton defaultButton)
{
    // An open modal dialog blocks the windows under it, so the sheet goes on top of that dialog
    // and parent is only the fallback.
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr)
        owner = parent;
    auto* dialog = new MessageDialog(title, text, kind, owner);
    connect(dialog, &MessageDialog::finished, dialog, &QObject::deleteLater);
    if (defaultButton != QDialogButtonBox::NoButton)
        dialog->SetDefaultButton(defaultButton);
    if (owner == nullptr)
        dialog->SetIcon(dialogs::kAppIconResource, dialogs::kAppIconSize);
    dialog->open();
    return dialog;
}

void MessageDialog::reject()
{
    // Escape and closing the window end up here, so a waiting dialog stays until code finishes it
    // another way, such as with accept or done.
    if (m_Kind == EWait)
        return;
    QDialog::reject();
}

void MessageDialog::onFinished(int result)
{
    emit finished(result, m_UserData);
}
