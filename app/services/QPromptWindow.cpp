/*
 * Turns a button-set number into push buttons in the form's two layouts, and a click on one into
 * an answer. A derived window builds its form first and hands it over through SetUp; until then
 * the pointers in m_form are null, and the message, check box and layouts cannot be used.
 * ButtonSet gives the texts, SlotFor finds the slot for a text, and the slots meet in Answer,
 * which stores the answer, reports it and closes the window. Escape and the close box take a
 * separate way through reject.
 */
#include "services/QPromptWindow.h"

#include "services/ServicesResources.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

namespace {

constexpr int c_button_height = 30;
constexpr int c_button_min_width = 80;
constexpr int c_button_width_extra = 20;

} // namespace

QPromptWindow::QPromptWindow(QWidget* parent) : QFocusDialog(parent)
{
    InitServicesResources();
}

QPromptWindow::~QPromptWindow()
{
    for (const SButton& entry : m_buttons)
        delete entry.button;
}

void QPromptWindow::SetUp(const SForm& form, const QString& text, int buttons, Qt::TextFormat format,
                          QSize size)
{
    m_form = form;
    Replace(text, buttons, format, size);
}

void QPromptWindow::Replace(const QString& text, int buttons, Qt::TextFormat format, QSize size)
{
    // Both dimensions must be non-negative to fix the size; QSize(-1, -1) or QSize(400, -1) leaves
    // whatever limits an earlier call set.
    if (size.width() >= 0 && size.height() >= 0) {
        setMinimumSize(size);
        setMaximumSize(size);
    }
    m_form.message->setOpenExternalLinks(true);
    // A new message starts with links opening in the browser, so a window that wants LINK answers
    // has to call SetOpenExternalLinks(false) again after this.
    disconnect(m_form.message, &QLabel::linkActivated, this, &QPromptWindow::OnLinkActivated);
    SetText(text, format);
    ClearButtons();
    CreateButtons(buttons);
}

void QPromptWindow::open()
{
    adjustSize();
    QFocusDialog::open();
}

int QPromptWindow::Exec()
{
    adjustSize();
    // The result of exec is ignored: Answer closes through accept for NO and ABORT as well, so
    // only m_answer tells the answers apart.
    exec();
    return m_answer;
}

void QPromptWindow::SetText(const QString& text, Qt::TextFormat format)
{
    m_form.message->setTextFormat(format);
    m_form.message->setText(text);
}

void QPromptWindow::SetOpenExternalLinks(bool open)
{
    if (m_form.message->openExternalLinks() == open)
        return;
    m_form.message->setOpenExternalLinks(open);
    if (open)
        disconnect(m_form.message, &QLabel::linkActivated, this, &QPromptWindow::OnLinkActivated);
    else
        connect(m_form.message, &QLabel::linkActivated, this, &QPromptWindow::OnLinkActivated,
                Qt::UniqueConnection);
}

// The text must be one SlotFor does not know; otherwise SetUpButtons connects the standard slot
// too and one click answers twice.
void QPromptWindow::AddButton(const QString& text, int state, bool right, bool isDefault, bool blue,
                              const QString& styleSheet)
{
    auto* button = new QPushButton(text);
    button->setProperty(UserStateProperty(), state);
    connect(button, &QPushButton::clicked, this, &QPromptWindow::OnBtnUserClicked);
    if (!styleSheet.isEmpty())
        button->setStyleSheet(styleSheet);
    m_buttons.push_back({button, right, isDefault, blue});
    SetUpButtons();
}

void QPromptWindow::ClearButtons()
{
    for (QBoxLayout* group : {m_form.left, m_form.right}) {
        // takeAt hands over the item, so both it and its widget are deleted here; a spacer has no
        // widget, and deleting null does nothing.
        while (QLayoutItem* item = group->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    m_buttons.clear();
}

void QPromptWindow::SetCheckBox(const QString& text, bool state)
{
    m_form.checkBox->setText(text);
    m_form.checkBox->setChecked(state);
}

bool QPromptWindow::IsChecked() const
{
    return m_form.checkBox->isChecked();
}

void QPromptWindow::CenterIn(const QRect& rect)
{
    // A size hint of 400 by 200 in a rect of 1000 by 800 at the origin puts the window's corner at
    // (300, 300).
    QRect geometry(QPoint(), sizeHint());
    geometry.moveCenter(rect.center());
    setGeometry(geometry);
}

// A text is both the label and the key SlotFor looks up, so the two must change together. Order
// counts: set 4 puts NO left of YES in the right-hand group, with CANCEL alone on the left.
std::vector<QPromptWindow::SStandardButton> QPromptWindow::ButtonSet(int buttons) const
{
    switch (buttons) {
    case 1:
        return {{"OK", true, true, true}, {"CANCEL", true, false, false}};
    case 2:
        return {{"RETRY", true, true, true}, {"CANCEL", true, false, false}};
    case 3:
        return {{"YES", true, true, true}, {"NO", true, false, false}};
    case 4:
        return {{"YES", true, true, true}, {"NO", true, false, false}, {"CANCEL", false, false, false}};
    case 5:
        return {{"YES", true, true, true}, {"NO", true, false, false}, {"ALWAYSNEWER", false, false, false}};
    case 6:
        return {{"OK", true, true, false}};
    case 7:
        return {{"CANCEL", true, true, false}};
    case 8:
        return {{RecoverText(), true, true, true}, {"CANCEL", true, false, false}};
    default:
        return {};
    }
}

QPromptWindow::Slot QPromptWindow::SlotFor(const QString& text) const
{
    static const struct
    {
        const char* text;
        Slot slot;
    } c_slots[] = {
        {"OK", &QPromptWindow::OnBtnOkClicked},         {"CANCEL", &QPromptWindow::OnBtnCancelClicked},
        {"YES", &QPromptWindow::OnBtnYesClicked},       {"NO", &QPromptWindow::OnBtnNoClicked},
        {"ABORT", &QPromptWindow::OnBtnAbortClicked},   {"RETRY", &QPromptWindow::OnBtnRetryClicked},
        {"IGNORE", &QPromptWindow::OnBtnIgnoreClicked}, {"ALWAYSNEWER", &QPromptWindow::OnBtnAlwaysClicked},
    };
    for (const auto& entry : c_slots) {
        if (text == QLatin1String(entry.text))
            return entry.slot;
    }
    if (text == QLatin1String(RecoverText()))
        return &QPromptWindow::OnBtnRetryClicked;
    return nullptr;
}

void QPromptWindow::CreateButtons(int buttons)
{
    for (const SStandardButton& standard : ButtonSet(buttons))
        m_buttons.push_back({new QPushButton(QString::fromUtf8(standard.text)), standard.right,
                             standard.isDefault, standard.blue});
    SetUpButtons();
}

void QPromptWindow::SetUpButtons()
{
    // Placed afresh in list order: taken out first, so that none is ever in two places.
    for (const SButton& entry : m_buttons) {
        m_form.left->removeWidget(entry.button);
        m_form.right->removeWidget(entry.button);
    }
    for (const SButton& entry : m_buttons) {
        QPushButton* button = entry.button;
        button->setFixedHeight(c_button_height);
        button->setMinimumWidth(c_button_min_width);
        button->setMaximumWidth(button->sizeHint().width() + c_button_width_extra);
        button->setFocusPolicy(Qt::NoFocus);
        // This runs over the whole list again after each AddButton; a plain connect would add a
        // second connection and one click would answer twice.
        if (const Slot slot = SlotFor(button->text()))
            connect(button, &QPushButton::clicked, this, slot, Qt::UniqueConnection);
        if (entry.isDefault)
            button->setDefault(true);
        if (entry.blue)
            button->setProperty("btn_style", QStringLiteral("blue"));
        // A later right-hand button stands left of an earlier one: a set's first ends rightmost.
        if (entry.right)
            m_form.right->insertWidget(0, button);
        else
            m_form.left->addWidget(button, 0, LeftAlignment());
    }
}

void QPromptWindow::Answer(int answer)
{
    m_answer = answer;
    // Reported while the window is still open: a listener may call deleteLater on it but must not
    // delete it, as accept still runs on it.
    EmitUserAction(answer);
    accept();
}

void QPromptWindow::OnBtnOkClicked()
{
    Answer(OK);
}

void QPromptWindow::OnBtnCancelClicked()
{
    Answer(CANCEL);
}

void QPromptWindow::OnBtnYesClicked()
{
    Answer(YES);
}

void QPromptWindow::OnBtnNoClicked()
{
    Answer(NO);
}

void QPromptWindow::OnBtnAbortClicked()
{
    Answer(ABORT);
}

void QPromptWindow::OnBtnRetryClicked()
{
    Answer(RETRY);
}

void QPromptWindow::OnBtnIgnoreClicked()
{
    Answer(IGNORE);
}

void QPromptWindow::OnBtnAlwaysClicked()
{
    Answer(ALWAYSNEWER);
}

void QPromptWindow::OnBtnUserClicked()
{
    if (QObject* button = sender())
        Answer(button->property(UserStateProperty()).toInt());
}

void QPromptWindow::OnLinkActivated(const QString& link)
{
    m_link = link;
    Answer(LINK);
}

void QPromptWindow::reject()
{
    // Does not use Answer, which would end in accept. The CANCEL button does end there, so the two
    // differ in QDialog's result but report the same answer.
    m_answer = CANCEL;
    EmitUserAction(CANCEL);
    QFocusDialog::reject();
}
