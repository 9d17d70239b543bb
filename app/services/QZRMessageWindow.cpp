/*
 * Fits the window to its message and turns the base class's integer answers into a typed signal.
 * The constructor and SetMessage hand the text and the button set to the base class, while this
 * class shows and hides the panels around them. sizeHint first settles the width, then adds up the
 * heights that follow from it; SetCheckBox sets the flag that makes the check box's panel count
 * there.
 */
#include "services/QZRMessageWindow.h"

#include "services/ui_QZRMessageWindow.h"

#include <QPainter>

#include <algorithm>

namespace {

// The height a panel asks for, within its limits.
int PanelHeight(const QWidget* panel)
{
    const int height = std::max(panel->sizeHint().height(), panel->minimumSizeHint().height());
    // The inner maximum keeps the upper bound from falling below the lower one, for which
    // std::clamp is undefined.
    return std::clamp(height, panel->minimumHeight(),
                      std::max(panel->minimumHeight(), panel->maximumHeight()));
}

// The image drawn into `size` with its borders kept and its edges and centre stretched.
QPixmap NineSlice(const QPixmap& image, QSize size, QMargins borders)
{
    QPixmap result(size);
    // A new pixmap's contents are undefined, so it is cleared even when nothing is drawn into it.
    result.fill(Qt::transparent);
    if (image.isNull() || size.isEmpty())
        return result;
    // Each array holds the four cuts that bound three bands. A target 100 wide with borders of 15
    // has cuts at 0, 15, 85 and 100, so its bands are 15, 70 and 15 wide.
    const int sourceX[] = {0, borders.left(), image.width() - borders.right(), image.width()};
    const int sourceY[] = {0, borders.top(), image.height() - borders.bottom(), image.height()};
    const int targetX[] = {0, borders.left(), size.width() - borders.right(), size.width()};
    const int targetY[] = {0, borders.top(), size.height() - borders.bottom(), size.height()};
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // A rectangle made from two points includes the second one, hence the one taken off
            // each end.
            const QRect source(QPoint(sourceX[column], sourceY[row]),
                               QPoint(sourceX[column + 1] - 1, sourceY[row + 1] - 1));
            const QRect target(QPoint(targetX[column], targetY[row]),
                               QPoint(targetX[column + 1] - 1, targetY[row + 1] - 1));
            // Empty or reversed bands are skipped. A target 20 wide with borders of 15 has cuts at
            // 0, 15, 5 and 20: the middle band would run from 15 back to 4 and is left out, while
            // the outer two overlap.
            if (source.isValid() && target.isValid())
                painter.drawPixmap(target, image, source);
        }
    }
    return result;
}

} // namespace

QZRMessageWindow::QZRMessageWindow(QWidget* parent, const QString&, const QString& text, int buttons,
                                   Qt::TextFormat format, Qt::WindowFlags flags, QSize size)
    : QPromptWindow(parent), m_ui(std::make_unique<Ui::QZRMessageWindow>())
{
    m_ui->setupUi(this);
    m_ui->radio_button_widget->hide();
    setWindowFlags(parent ? flags : flags | Qt::WindowStaysOnTopHint);
    m_ui->check_box_widget->hide();
    SetUp({m_ui->label_message, m_ui->checkBox, m_ui->layout_btn, m_ui->layout_btn_right}, text, buttons,
          format, size);
}

QZRMessageWindow::~QZRMessageWindow() = default;

QSize QZRMessageWindow::sizeHint() const
{
    int width = std::max(QPromptWindow::sizeHint().width(), QPromptWindow::minimumSizeHint().width());
    if (minimumWidth() > 0)
        width = std::max(width, minimumWidth());
    // A maximum below the minimum is ignored here, so the minimum width wins.
    if (maximumWidth() >= minimumWidth())
        width = std::min(width, maximumWidth());

    // The message's width: the window's less the margins on its left and right (31, 11 and 20).
    const QMargins outer = layout()->contentsMargins();
    // With those margins a window 400 wide leaves 400 - 62 = 338 for the message. The width must
    // be final by now, since the height of wrapped text depends on it.
    const int messageWidth =
        width - outer.left() - outer.right() - m_ui->verticalLayout_2->contentsMargins().right();
    const int message = m_ui->label_message->heightForWidth(messageWidth);
    const int buttons = PanelHeight(m_ui->button_list);
    // Without a check box, 20 pixels are counted in place of its panel.
    const int checkBox = m_checkBox ? PanelHeight(m_ui->check_box_widget) : 20;

    int height = outer.top() + outer.bottom() + message + checkBox + buttons;
    if (minimumHeight() > 0)
        height = std::max(height, minimumHeight());
    // Applied last, so the maximum height wins over both the contents and the minimum.
    height = std::min(height, maximumHeight());
    return QSize(width, height);
}

// The check box's panel is hidden for the new message, so a caller that wants one calls
// SetCheckBox after this.
void QZRMessageWindow::SetMessage(const QString& text, int buttons, Qt::TextFormat format, QSize size)
{
    m_ui->check_box_widget->hide();
    Replace(text, buttons, format, size);
}

void QZRMessageWindow::SetCheckBox(const QString& text, bool state)
{
    QPromptWindow::SetCheckBox(text, state);
    m_ui->check_box_widget->show();
    m_checkBox = true;
}

// Going back to the message does not bring back a check box panel hidden here; SetCheckBox shows
// it again.
void QZRMessageWindow::ShowRadioButtons(bool show)
{
    m_ui->radio_button_widget->setVisible(show);
    m_ui->scrollArea->setVisible(!show);
    if (show)
        m_ui->check_box_widget->hide();
}

void QZRMessageWindow::SetRadioButtonTexts(const QString& first, const QString& second)
{
    m_ui->rbtn_first->setText(first);
    m_ui->rbtn_second->setText(second);
}

int QZRMessageWindow::SelectedRadioButton() const
{
    // The answer is also 2 when neither button is selected.
    return m_ui->rbtn_first->isChecked() ? 1 : 2;
}

void QZRMessageWindow::UpdateBackground()
{
    // The margins are left, top, right and bottom, so the lowest 80 pixels keep their height. The
    // result fits only the current size and must be rendered again after a resize; an image that
    // fails to load gives a transparent pixmap.
    m_background = NineSlice(QPixmap(QStringLiteral(":/ZR/QZRMessageWindow.data/border_img.png")), size(),
                             QMargins(15, 10, 15, 80));
}

void QZRMessageWindow::EmitUserAction(int answer)
{
    // The cast is valid for any number, as the enum's underlying type is int, so a custom button's
    // state passes through even when no enumerator has it.
    emit onUserAction(static_cast<QZRMessageWindowState>(answer));
}
