#include "dialogs/AboutDialog.h"

#include "dialogs/Resources.h"

AboutDialog::AboutDialog(const QString& title, const QString& holder, const QString& version, QWidget* parent)
    : BaseDialog(parent, QStringLiteral("About ") + title)
{
    SetIcon(dialogs::kAppIconResource, dialogs::kAppIconSize);
    SetTitle(title, Qt::AlignCenter);
    // Both values go in at once, so a %2 inside version is not replaced.
    SetMessage(QStringLiteral("Version %1\n\u00A9 %2").arg(version, holder), Qt::AlignCenter);
    SetStandardButtons(QDialogButtonBox::Ok);
    SetDefaultButton(QDialogButtonBox::Ok);
    resize(0, 0);
}

AboutDialog* AboutDialog::Sheet(const QString& title, const QString& holder, const QString& version,
                                QWidget* parent)
{
    auto* dialog = new AboutDialog(title, holder, version, parent);
    // The dialog deletes itself once finished, so a caller must not use the pointer beyond that.
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}
