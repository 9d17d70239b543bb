/*
 * Builds the camera list page in code: a stacked widget whose page 0 is a scrolling column with
 * the wired, connected and available lists, and whose page 1 is the empty state with two
 * instruction blocks. setupUi leaves the widgets' addresses in the class's public pointers and
 * their ownership with the Qt parent tree, so the form object frees nothing. The local helpers
 * supply the style sheet, translated texts, pixel-sized fonts and instruction blocks.
 */
#include "QSourceManagerForm.h"

#include "dialogs/QHiResLabel.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>

namespace {

// The # selectors match object names set in setupUi and InstructionBlock, so renaming a widget
// there silently drops its rule here. The 12px bar width also enters the page's margins.
const char* const c_PageStyle = R"(QWidget#QSourceManager, QWidget#main, QWidget#scrollAreaWidgetContents,
QWidget#empty_state, QScrollArea { background-color: #1C1C1E; }
QWidget#empty_header { border-image: url(:/imgs/res/empty_bg.png); border-bottom: 1px solid #2c2c2c; }
QLabel#label_limitation { color: #808080; }
QLabel#wired_instruction, QLabel#wireless_instruction { color: rgba(255, 255, 255, 0.5); }
QScrollBar:vertical { width: 12px; padding-right: 4px; background: transparent; border: none; }
QScrollBar::handle:vertical { background: #808080; border-radius: 4px; min-height: 20px; }
QScrollBar::handle:vertical:disabled { background: transparent; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)";

// Fixes the translation context to QSourceManager, so a text is looked up under that name; one
// without a translation comes back unchanged.
QString Tr(const char* text)
{
    return QCoreApplication::translate("QSourceManager", text);
}

QFont Font(const QWidget* widget, int points, bool kerning = true)
{
    QFont font = widget->font();
    font.setPixelSize(points); // the forms were designed where a point is a pixel
    font.setKerning(kerning);
    return font;
}

// One block of the empty-state page: an icon beside a title and an instruction.
QWidget* InstructionBlock(QWidget* parent, const char* name, const char* iconName, QHiResLabel*& icon,
                          const QString& picture, const QString& title, const QString& instruction)
{
    auto* block = new QWidget(parent);
    block->setObjectName(QString::fromLatin1(name));
    block->setFixedHeight(57);
    auto* row = new QHBoxLayout(block);
    row->setSpacing(16);
    row->setContentsMargins(0, 0, 0, 0);
    // icon is an output: the caller's member pointer is set here, while the block stays the
    // label's parent.
    icon = new QHiResLabel(block);
    icon->setObjectName(QString::fromLatin1(iconName));
    icon->setFixedSize(40, 40);
    icon->setScaledContents(true);
    icon->setIcon(picture);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    auto* titleLabel = new QLabel(title, block);
    titleLabel->setFont(Font(block, 15, false));
    column->addWidget(titleLabel);
    auto* text = new QLabel(instruction, block);
    // mid(6) cuts the prefix empty_ off the block's name: empty_wired becomes wired_instruction,
    // the name the style sheet uses for the dimmed text. The name passed in must therefore start
    // with a six-character prefix.
    text->setObjectName(QString::fromLatin1(name).mid(6) + QStringLiteral("_instruction"));
    text->setFont(Font(block, 12, false));
    text->setWordWrap(true);
    column->addWidget(text);
    // The stretch gives the text the width left beside the icon: in a 364 pixel block, 364 - 40 -
    // 16 = 308, where the instruction wraps.
    row->addLayout(column, 1);
    return block;
}

} // namespace

namespace Ui {

// Call it once, on a form that has no layout yet: a widget takes only one layout, and the member
// pointers are overwritten without freeing what they held.
void QSourceManager::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("QSourceManager"));
    form->setWindowTitle(Tr("Form"));
    form->setStyleSheet(QString::fromLatin1(c_PageStyle));

    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(form);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    horizontalLayout->addWidget(stackedWidget);

    // The list page.
    main = new QWidget();
    // Made without a parent; stackedWidget->addWidget takes it over once its contents are in
    // place.
    main->setObjectName(QStringLiteral("main"));
    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    scrollArea = new QScrollArea(main);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    scrollArea->setMinimumWidth(450);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Always there, so that the list keeps its width; with nothing to scroll it draws no handle,
    // which would otherwise fill its whole height.
    QScrollBar* bar = scrollArea->verticalScrollBar();
    bar->setEnabled(false);
    // A range of 0 to 0 disables the bar, 0 to 300 enables it. With bar as the context object the
    // connection ends with the bar, so the captured pointer can't outlive it.
    QObject::connect(bar, &QScrollBar::rangeChanged, bar,
                     [bar](int min, int max) { bar->setEnabled(max > min); });
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setWidgetResizable(true);
    scrollArea->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    scrollAreaWidgetContents = new QWidget();
    scrollAreaWidgetContents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
    verticalLayout_2 = new QVBoxLayout(scrollAreaWidgetContents);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(24);
    // The right margin is 12 because the scroll bar beside it takes another 12, which together
    // match the 24 on the left.
    verticalLayout_2->setContentsMargins(24, 24, 12, 24);

    label_pyxa_found = new QLabel(Tr("Connected Cameras"), scrollAreaWidgetContents);
    label_pyxa_found->setObjectName(QStringLiteral("label_pyxa_found"));
    label_pyxa_found->setFont(Font(form, 20));
    verticalLayout_2->addWidget(label_pyxa_found);
    wired_list = new ::QSourceList(scrollAreaWidgetContents);
    wired_list->setObjectName(QStringLiteral("wired_list"));
    verticalLayout_2->addWidget(wired_list);
    connected_list = new ::QSourceList(scrollAreaWidgetContents);
    connected_list->setObjectName(QStringLiteral("connected_list"));
    verticalLayout_2->addWidget(connected_list);

    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    // -1 leaves a margin unset, which counts as 0 in a layout nested in another. This inner layout
    // keeps the heading and the limitation text together; directly in the outer one they would
    // stand 24 apart.
    verticalLayout_3->setContentsMargins(-1, -1, -1, 0);
    label_ready = new QLabel(Tr("Ready to Connect"), scrollAreaWidgetContents);
    label_ready->setObjectName(QStringLiteral("label_ready"));
    label_ready->setFont(Font(form, 20));
    verticalLayout_3->addWidget(label_ready);
    label_limitation = new QLabel(Tr("Pyxa Webcam can only connect 1 wireless camera at a time. "),
                                  scrollAreaWidgetContents);
    label_limitation->setObjectName(QStringLiteral("label_limitation"));
    label_limitation->setFont(Font(form, 12));
    verticalLayout_3->addWidget(label_limitation);
    verticalLayout_2->addLayout(verticalLayout_3);

    available_list = new ::QSourceList(scrollAreaWidgetContents);
    available_list->setObjectName(QStringLiteral("available_list"));
    verticalLayout_2->addWidget(available_list);
    verticalLayout_2->addStretch(1);
    // Comes after the contents have their layout; with a layout added after setWidget the contents
    // would not show.
    scrollArea->setWidget(scrollAreaWidgetContents);
    mainLayout->addWidget(scrollArea);
    stackedWidget->addWidget(main);

    // The empty-state page.
    empty_state = new QWidget();
    empty_state->setObjectName(QStringLiteral("empty_state"));
    auto* emptyLayout = new QVBoxLayout(empty_state);
    emptyLayout->setObjectName(QStringLiteral("verticalLayout"));
    emptyLayout->setSpacing(45);
    emptyLayout->setContentsMargins(0, 0, 0, 0);
    // This stretch and the equal one at the end centre the header and the instructions vertically.
    emptyLayout->addStretch(1);

    empty_header = new QWidget(empty_state);
    empty_header->setObjectName(QStringLiteral("empty_header"));
    empty_header->setFixedSize(364, 139);
    auto* headerLayout = new QHBoxLayout(empty_header);
    headerLayout->setSpacing(11);
    headerLayout->setContentsMargins(24, 0, 0, 0);
    no_cameras = new QLabel(Tr("No cameras\navailable"), empty_header);
    no_cameras->setObjectName(QStringLiteral("no_cameras"));
    no_cameras->setFixedSize(150, 56);
    no_cameras->setFont(Font(form, 20, false));
    headerLayout->addWidget(no_cameras, 0, Qt::AlignVCenter);
    image = new QLabel(empty_header);
    image->setObjectName(QStringLiteral("image"));
    image->setFixedSize(197, 125);
    image->setScaledContents(true);
    image->setPixmap(QPixmap(QStringLiteral(":/imgs/res/empty_state_1.png")));
    image->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    headerLayout->addWidget(image, 0, Qt::AlignBottom);
    emptyLayout->addWidget(empty_header, 0, Qt::AlignHCenter);

    emty_content = new QWidget(empty_state);
    emty_content->setObjectName(QStringLiteral("emty_content"));
    // The height is two instruction blocks and the gap between them: 57 + 40 + 57 = 154. Change it
    // together with the block height or the spacing.
    emty_content->setFixedSize(364, 154);
    auto* contentLayout = new QVBoxLayout(emty_content);
    contentLayout->setSpacing(40);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    empty_wired = InstructionBlock(
        emty_content, "empty_wired", "label_empty_wired", label_empty_wired,
        QStringLiteral(":/imgs/res/dd_w_c1_a0.svg"), Tr("Wired Connection"),
        Tr("Connect your camera via USB and double tap the power button to put it into Wired Webcam mode."));
    contentLayout->addWidget(empty_wired);
    empty_wireless = InstructionBlock(
        emty_content, "empty_wireless", "label_empty_wireless", label_empty_wireless,
        QStringLiteral(":/imgs/res/dd_wl_c0_a0.svg"), Tr("Wireless Connection"),
        Tr("Use the Tallyset app to configure your camera to the same network as this computer."));
    contentLayout->addWidget(empty_wireless);
    emptyLayout->addWidget(emty_content, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    stackedWidget->addWidget(empty_state);

    // With the margins of 24 and 12 and the 12 pixel scroll bar, a list of 412 needs a page 460
    // wide; the horizontal scroll bar is off, so a narrower page cuts the lists.
    for (::QSourceList* list : {wired_list, connected_list, available_list})
        list->setMinimumWidth(412);
    // The pages were added in the order list, empty state, so index 1 shows the empty state until
    // a camera is listed.
    stackedWidget->setCurrentIndex(1);
}

} // namespace Ui
