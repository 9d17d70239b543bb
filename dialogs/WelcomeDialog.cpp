/*
 * Shows a picture with the program's name painted into it, an Ok button and a Learn More button
 * that leads to the help article. The headline is drawn once, in the constructor, so the
 * application's display name must be set before the dialog is made. Sheet opens it without
 * blocking, and it deletes itself when finished.
 */
#include "dialogs/WelcomeDialog.h"

#include "dialogs/OpenUrl.h"
#include "dialogs/Resources.h"
#include "dialogs/ui_WelcomeDialog.h"

#include <QPainter>
#include <QPushButton>
#include <QUrl>

namespace {

// The point is where the text's baseline starts, not its top left corner.
const QPoint kHeadlineBaseline(154, 275);
const QColor kHeadlineColor(0xE8, 0xEB, 0xED);
constexpr int kHeadlinePixelSize = 16;
// A percentage of the font's normal spacing; 100 would leave it unchanged.
constexpr qreal kHeadlineSpacingPercent = 110;

} // namespace

WelcomeDialog::WelcomeDialog(const QString& helpUrl, QWidget* parent)
    : BaseDialog(parent, QString()), m_Form(std::make_unique<Ui_WelcomeDialog>()), m_HelpUrl(helpUrl)
{
    auto* content = new QWidget();
    m_Form->setupUi(content);
    SetContents(content, Qt::Vertical);
    SetIcon(QString(), QSize(-1, -1));
    SetTitle(QString(), Qt::AlignCenter);
    SetMessage(QString(), Qt::AlignCenter);
    SetStandardButtons(QDialogButtonBox::Ok);
    SetDefaultButton(QDialogButtonBox::Ok);
    SetButtonsCentered(false);
    QPushButton* learnMore = AddButton(QStringLiteral("Learn More"), QDialogButtonBox::HelpRole);
    connect(learnMore, &QPushButton::clicked, this, &WelcomeDialog::onHelpButtonClicked);

    // Without the program's picture, the name still shows on an empty one of its size.
    QPixmap picture = m_Form->label->pixmap(Qt::ReturnByValue);
    // A painter cannot begin on a null pixmap.
    if (picture.isNull()) {
        picture = QPixmap(m_Form->label->size());
        picture.fill(Qt::transparent);
    }
    {
        // The block ends the painter, and with it the painting, before the pixmap goes to the
        // label.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(kHeadlineColor);
        QFont font = painter.font();
        font.setPixelSize(kHeadlinePixelSize);
        font.setLetterSpacing(QFont::PercentageSpacing, kHeadlineSpacingPercent);
        painter.setFont(font);
        painter.drawText(kHeadlineBaseline,
                         dialogs::ProgramDisplayName() + QStringLiteral(" Installed Successfully!"));
    }
    m_Form->label->setPixmap(picture);
    resize(0, 0);
}

WelcomeDialog::~WelcomeDialog() = default;

WelcomeDialog* WelcomeDialog::Sheet(const QString& helpUrl)
{
    auto* dialog = new WelcomeDialog(helpUrl, nullptr);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}

void WelcomeDialog::onHelpButtonClicked()
{
    // The message, if one opens, deletes itself, so the returned pointer can be dropped.
    dialogs::OpenUrl(QUrl(m_HelpUrl), this);
}
