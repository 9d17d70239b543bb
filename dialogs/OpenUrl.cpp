/*
 * Hands an address to the desktop through NSWorkspace and falls back to a message box when that
 * fails or there is nothing valid to open. An address that could not be opened gets a read-only
 * field and a Copy button; an empty one gets only the text. The box opens without blocking and
 * deletes itself once finished, so the returned pointer must not be used after that.
 */
#include "dialogs/OpenUrl.h"

#include "dialogs/MessageDialog.h"
#include "dialogs/Resources.h"

#include <AppKit/AppKit.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>

namespace {

const char* const kAddressStyle = "QLineEdit { border-radius: 4px; border: 1px solid rgba(255,255,255,0.1); "
                                  "background: #000000; color: white; padding: 6px 8px; }";

} // namespace

namespace dialogs {

MessageDialog* OpenUrl(const QUrl& url, QWidget* parent)
{
    if (!url.isEmpty() && url.isValid() && NSWorkspace::sharedWorkspace()->openURL(url))
        return nullptr;
    // An open modal dialog blocks other windows, so the message has to belong to it to be usable.
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr)
        owner = parent;
    const bool address = !url.isEmpty();
    auto* dialog =
        new MessageDialog(address ? QStringLiteral("No Web Browser") : QStringLiteral("No Address"),
                          address ? QStringLiteral("Open this address in a web browser:")
                                  : QStringLiteral("This build of the program has no address to open."),
                          MessageDialog::EInfo, owner);
    QObject::connect(dialog, &MessageDialog::finished, dialog, &QObject::deleteLater);
    if (address) {
        auto* field = new QLineEdit(url.toString());
        field->setObjectName(QStringLiteral("address"));
        field->setReadOnly(true);
        field->setStyleSheet(QString::fromLatin1(kAddressStyle));
        // The cursor starts behind the text; at 0 a long address shows its beginning.
        field->setCursorPosition(0);
        dialog->SetContents(field, Qt::Vertical);
        QPushButton* copy = dialog->AddButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
        // With the field as context the connection ends when the field is destroyed, so the lambda
        // cannot use a dead pointer.
        QObject::connect(copy, &QPushButton::clicked, field, [field] {
            QGuiApplication::clipboard()->setText(field->text());
            field->selectAll();
        });
    }
    dialog->SetDefaultButton(QDialogButtonBox::Ok);
    if (owner == nullptr)
        dialog->SetIcon(kAppIconResource, kAppIconSize);
    dialog->open();
    return dialog;
}

} // namespace dialogs
