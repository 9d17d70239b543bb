/*
 * Builds a fixed-size tab button from an icon label and a title label, and shows its state by
 * brightness alone. SetBright is the one place that changes the look: it switches the icon's mode
 * and the title's colour together. It is driven by the toggled signal, by a press, by a release
 * outside the button and by each show event, which brings the look back in line with the checked
 * state. The child widgets exist only after setupUi, so everything that touches them has to run
 * after it.
 */
#include "settings/SettingButton.h"

#include "settings/SettingsResources.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace {

// A title that does not fit the fixed tab ends in an ellipsis rather than in a cut letter.
class ElidedLabel : public QLabel
{
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {}
    // A plain QLabel asks for the width of its text; a width of 0 lets the layout make the label
    // narrower than the title.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    // Only the drawn string is shortened. text() keeps the whole title, which TitleWidth measures.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

} // namespace

namespace Ui {

// Holds the child widgets. It shares its name with the button class, so code inside this namespace
// needs the leading :: to reach the button's IconLabel.
class SettingButton
{
public:
    QHBoxLayout* horizontalLayout;
    ::SettingButton::IconLabel* icon;
    QLabel* name;

    void setupUi(QPushButton* form)
    {
        if (form->objectName().isEmpty())
            form->setObjectName(QString::fromUtf8("SettingButton"));
        form->resize(128, 32);
        form->setMinimumSize(QSize(128, 32));
        form->setMaximumSize(QSize(128, 32));
        form->setCheckable(true);
        form->setFlat(true);
        horizontalLayout = new QHBoxLayout(form);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        icon = new ::SettingButton::IconLabel(form);
        icon->setObjectName(QString::fromUtf8("icon"));
        // Takes effect at once, so Render has the right size even before the layout has run.
        icon->setFixedSize(QSize(16, 16));
        horizontalLayout->addWidget(icon);
        name = new ElidedLabel(form);
        name->setObjectName(QString::fromUtf8("name"));
        name->setMinimumSize(QSize(0, 9));
        // 16777215 is Qt's largest widget size, so only the height is limited.
        name->setMaximumSize(QSize(16777215, 16));
        horizontalLayout->addWidget(name);
        form->setWindowTitle(QCoreApplication::translate("SettingButton", "Form", nullptr));
        name->setText(QCoreApplication::translate("SettingButton", "TextLabel", nullptr));
        QMetaObject::connectSlotsByName(form);
    }
};

} // namespace Ui

void SettingButton::IconLabel::setIcon(const QIcon& icon, QIcon::Mode mode)
{
    m_icon = icon;
    m_mode = mode;
    Render();
}

void SettingButton::IconLabel::setIconMode(QIcon::Mode mode)
{
    m_mode = mode;
    Render();
}

void SettingButton::IconLabel::Render()
{
    // Rendered for the label's current size; a later resize does not render it again by itself.
    setPixmap(m_icon.pixmap(size(), m_mode, QIcon::Off));
}

SettingButton::SettingButton(QWidget* parent)
    : QPushButton(parent), m_ui(std::make_unique<Ui::SettingButton>())
{
    // Has to come before any icon is loaded from a resource path.
    InitSettingsResources();
    m_ui->setupUi(this);
    // Margins of 8 leave 16 of the 32 pixels in height, just the icon's size. In width, 128 - 8 -
    // 16 - 8 - 8 leaves 88 pixels for the title.
    m_ui->horizontalLayout->setContentsMargins(8, 8, 8, 8);
    m_ui->horizontalLayout->setSpacing(8);
    // Layouts place the button by its full rectangle, not by the smaller one that some styles
    // report.
    setAttribute(Qt::WA_LayoutUsesWidgetRect);
    SetBright(false);
    connect(this, SIGNAL(toggled(bool)), this, SLOT(onToggled(bool)));
    QFont font = m_ui->name->font();
    font.setPixelSize(13);
    m_ui->name->setFont(font);
}

SettingButton::SettingButton(const QString& text, const QString& icon, QWidget* parent)
    : SettingButton(parent)
{
    SetText(text);
    SetIcon(icon);
}

SettingButton::~SettingButton() = default;

void SettingButton::SetIcon(const QString& icon)
{
    m_ui->icon->setIcon(QIcon(icon), isChecked() ? QIcon::Normal : QIcon::Disabled);
}

void SettingButton::SetText(const QString& text)
{
    m_ui->name->setText(text);
}

int SettingButton::TitleWidth() const
{
    const QMargins margins = m_ui->horizontalLayout->contentsMargins();
    const int title = m_ui->name->fontMetrics().horizontalAdvance(m_ui->name->text());
    // A title 100 pixels wide needs 8 + 16 + 8 + 100 + 8 = 140; one of 60 needs 100 and gets the
    // minimum width, 128 as set up.
    return std::max(minimumWidth(), margins.left() + m_ui->icon->width() + m_ui->horizontalLayout->spacing() +
                                        title + margins.right());
}

void SettingButton::onToggled(bool checked)
{
    SetBright(checked);
}

void SettingButton::SetBright(bool bright)
{
    m_ui->icon->setIconMode(bright ? QIcon::Normal : QIcon::Disabled);
    QPalette palette = m_ui->name->palette();
    const QBrush brush(QColor(255, 255, 255, bright ? 255 : 152), Qt::SolidPattern);
    // All three groups get the colour, so the title looks the same in an inactive window.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setBrush(group, m_ui->name->foregroundRole(), brush);
    m_ui->name->setPalette(palette);
}

void SettingButton::mousePressEvent(QMouseEvent* event)
{
    QPushButton::mousePressEvent(event);
    // The button toggles on release, so the press has to brighten it without waiting for the
    // signal.
    if (event->button() == Qt::LeftButton)
        SetBright(true);
}

void SettingButton::mouseReleaseEvent(QMouseEvent* event)
{
    QPushButton::mouseReleaseEvent(event);
    // A release outside makes no click, hence no toggled signal that would undo the brightness of
    // the press.
    if (event->button() == Qt::LeftButton && !rect().contains(event->localPos().toPoint()))
        SetBright(false);
}

void SettingButton::showEvent(QShowEvent* event)
{
    QPushButton::showEvent(event);
    SetBright(isChecked());
}
