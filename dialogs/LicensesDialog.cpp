/*
 * Shows a licence page from the resources in a text browser, placed beside the icon in
 * BaseDialog's frame.
 */
#include "dialogs/LicensesDialog.h"

#include "dialogs/Resources.h"
#include "dialogs/ui_Licenses.h"

#include <QUrl>

LicensesDialog::LicensesDialog(QWidget* parent)
    : BaseDialog(parent, QStringLiteral("Open Source Licenses")), m_Form(std::make_unique<Ui_Licenses>())
{
    SetIcon(dialogs::kAppIconResource, dialogs::kAppIconSize);
    SetStandardButtons(QDialogButtonBox::Ok);
    auto* form = new QWidget();
    m_Form->setupUi(form);
    m_Form->textBrowser->setSource(QUrl(QStringLiteral("qrc:/dialogs/res/FWOpenSourceLicenses.html")));
    // Empty texts hide both labels, so only the icon is left in the column beside the page.
    SetTitle(QString(), Qt::AlignCenter);
    SetMessage(QString(), Qt::AlignCenter);
    SetContents(form, Qt::Horizontal);
    SetButtonsCentered(false);
    resize(0, 0);
}

// Defined here because unique_ptr needs the complete Ui_Licenses to delete it.
LicensesDialog::~LicensesDialog() = default;

LicensesDialog* LicensesDialog::Sheet(QWidget* parent)
{
    auto* dialog = new LicensesDialog(parent);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}
