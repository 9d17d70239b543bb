/*
 * Builds the password prompt from the generated form and reports its answer with the camera's
 * identifier in one signal. onFinished turns QDialog's one-argument finished into the
 * four-argument one, reading the field and the checkbox at that moment. The wrong-password look
 * hangs on a dynamic property of the field, set at construction and cleared by the first edit.
 * Sheet opens the dialog without blocking and lets it delete itself.
 */
#include "dialogs/PasswordDialog.h"

#include "dialogs/ui_PasswordInput.h"

#include <QPushButton>
#include <QStyle>

namespace {

// Typed characters stand apart; the placeholder reads tighter.
constexpr qreal kSpacingWithText = 1.8;
constexpr qreal kSpacingEmpty = -0.3;

const char* const kWrongPassword = "wrong_pwd";

} // namespace

PasswordDialog::PasswordDialog(const QString& id, const QString& text, QWidget* parent)
    : PasswordDialog(id, text, QString(), false, parent)
{
}

PasswordDialog::PasswordDialog(const QString& id, const QString& text, const QString& rejectedPassword,
                               bool remember, QWidget* parent)
    : BaseDialog(parent, QString()), m_Id(id), m_Form(std::make_unique<Ui_PasswordInput>())
{
    auto* content = new QWidget();
    m_Form->setupUi(content);

    QFont font = m_Form->lineEdit->font();
    font.setPixelSize(15);
    if (!rejectedPassword.isEmpty()) {
        m_Form->lineEdit->setText(rejectedPassword);
        m_Form->lineEdit->setProperty(kWrongPassword, true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, kSpacingWithText);
    } else {
        m_Form->label->hide();
        font.setLetterSpacing(QFont::AbsoluteSpacing, kSpacingEmpty);
    }
    m_Form->lineEdit->setAttribute(Qt::WA_MacShowFocusRect, false);

    SetIcon(QString(), QSize(-1, -1));
    SetTitle(QStringLiteral("Enter Password"), Qt::AlignLeft);
    SetMessage(text, Qt::AlignLeft);

    AddButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_Connect = AddButton(QStringLiteral("Connect"), QDialogButtonBox::AcceptRole);
    m_Connect->setDefault(true);
    // Disabled even when a refused password is filled in: only an edit by the user enables it, so
    // the same password is not sent again untouched.
    m_Connect->setEnabled(false);

    SetContents(content, Qt::Vertical);
    // The class's own finished hides the base's; the qualified name picks the one carrying just
    // the result code.
    connect(this, &QDialog::finished, this, &PasswordDialog::onFinished);
    connect(m_Form->lineEdit, &QLineEdit::textEdited, this, &PasswordDialog::onTextEdited);
    m_Form->remember_password->setChecked(remember);
    m_Form->lineEdit->setFont(font);
    resize(0, 0);
}

PasswordDialog::~PasswordDialog() = default;

PasswordDialog* PasswordDialog::Sheet(const QString& id, const QString& text, QWidget* parent,
                                      const QString& rejectedPassword, bool remember)
{
    auto* dialog = new PasswordDialog(id, text, rejectedPassword, remember, parent);
    connect(dialog, &PasswordDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}

void PasswordDialog::onTextEdited(const QString& text)
{
    QLineEdit* field = m_Form->lineEdit;
    // Only the first edit after a refusal gets in here, as the property is cleared at once.
    if (field->property(kWrongPassword).toBool()) {
        field->setProperty(kWrongPassword, false);
        // Qt does not apply style sheet rules anew when a property changes; unpolishing and
        // polishing the field does it.
        field->style()->unpolish(field);
        field->style()->polish(field);
        layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
        m_Form->label->hide();
    }
    QFont font = field->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, text.isEmpty() ? kSpacingEmpty : kSpacingWithText);
    field->setFont(font);
    m_Connect->setEnabled(!text.isEmpty());
}

void PasswordDialog::showEvent(QShowEvent* event)
{
    BaseDialog::showEvent(event);
    m_Form->lineEdit->setFocus();
}

void PasswordDialog::onFinished(int result)
{
    // Sent for every result, so a cancelled dialog also carries the typed text; listeners must
    // look at `result` first.
    emit finished(result, m_Id, m_Form->lineEdit->text(), m_Form->remember_password->isChecked());
}
