/*
 * Fills the problem-report form from the caller's values and checks it when Ok is pressed. The
 * getters read the widgets directly, so a listener to accepted() gets what stands in the fields at
 * that moment. accept emits that signal without finishing the dialog, while Cancel finishes it and
 * thereby deletes one made by Sheet.
 */
#include "dialogs/ReportProblemDialog.h"

#include "dialogs/MessageDialog.h"
#include "dialogs/Resources.h"
#include "dialogs/ui_ReportProblemDialog.h"

#include <QRegularExpressionValidator>

namespace {

// Any top-level domain of two letters or more: "name@example.museum" is an address too.
const char* const kEmailPattern = "\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b";

} // namespace

ReportProblemDialog::ReportProblemDialog(const QString& name, const QString& email,
                                         const QString& description, bool sendLogs, QWidget* parent)
    : BaseDialog(parent, dialogs::ProgramDisplayName() + QStringLiteral(" Problem Report")),
      m_Form(std::make_unique<Ui_ReportProblemDialog>())
{
    SetIcon(dialogs::kAppIconResource, dialogs::kAppIconSize);
    SetStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Empty texts hide both labels, which leaves the column to the icon.
    SetTitle(QString(), Qt::AlignCenter);
    SetMessage(QString(), Qt::AlignCenter);
    auto* form = new QWidget();
    m_Form->setupUi(form);
    SetContents(form, Qt::Horizontal);
    SetButtonsCentered(false);

    if (!name.isEmpty())
        m_Form->Name->setText(name);
    if (!email.isEmpty())
        m_Form->Email->setText(email);
    if (!description.isEmpty())
        m_Form->Description->setPlainText(description);
    m_Form->checkBox->setChecked(sendLogs);
    m_Form->Name->setFocus();

    m_Form->Email->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString::fromLatin1(kEmailPattern), QRegularExpression::CaseInsensitiveOption),
        this));
}

ReportProblemDialog::~ReportProblemDialog() = default;

QString ReportProblemDialog::GetName() const
{
    return m_Form->Name->text();
}

QString ReportProblemDialog::GetEmail() const
{
    return m_Form->Email->text();
}

QString ReportProblemDialog::GetDescription() const
{
    return m_Form->Description->toPlainText();
}

bool ReportProblemDialog::GetSendLogs() const
{
    return m_Form->checkBox->isChecked();
}

ReportProblemDialog* ReportProblemDialog::Sheet(const QString& name, const QString& email,
                                                const QString& description, bool sendLogs)
{
    auto* dialog = new ReportProblemDialog(name, email, description, sendLogs, nullptr);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}

void ReportProblemDialog::accept()
{
    QString error;
    // The first failing check gives the message: with all fields empty, only the e-mail address is
    // reported.
    if (GetEmail().isEmpty())
        error = QStringLiteral("Email cannot be empty.");
    else if (!m_Form->Email->hasAcceptableInput())
        error = QStringLiteral("Email format is incorrect.");
    else if (GetDescription().isEmpty())
        error = QStringLiteral("Description cannot be empty.");
    else if (GetName().isEmpty())
        error = QStringLiteral("Name cannot be empty.");
    if (!error.isEmpty()) {
        // Returns at once; the form stays open under the message with its contents kept, so the
        // user can correct them.
        MessageDialog::Sheet(QStringLiteral("Error"), error, MessageDialog::EAlert, this);
        return;
    }
    // The listener sends the report and closes the form.
    emit accepted();
}
