/*
 * Builds the common dialog frame: a title strip across the top, then a padded body with icon,
 * title and message, and a button box at the bottom. Two layouts, one under the message and one to
 * its right, start empty, as does the button box. setupUi creates the widgets and layouts, names
 * them so that the style sheet's # rules match, and ends with retranslateUi, which writes
 * placeholder texts. Nothing here may be read before setupUi has run.
 */
#pragma once

// The dialog frame's form, set up as the form compiler would. Font sizes given in points on the
// platform the dialogs were drawn for are logical pixels there, so they are pixel sizes here.

#include "dialogs/QHiResLabel.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// The pointers are uninitialised until setupUi. The widgets are children of the dialog and the
// layouts hang from its top layout, so the dialog deletes them and this class frees nothing.
class Ui_BaseDialog
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* window_title;
    QVBoxLayout* body;
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* msg_layout;
    QVBoxLayout* verticalLayout_2;
    QHBoxLayout* horizontalLayout_2;
    QHiResLabel* icon;
    QLabel* title;
    QLabel* message;
    // Starts empty, directly below the message and in the same column.
    QVBoxLayout* content_layout;
    // Starts empty, as a second column beside the icon, texts and content.
    QVBoxLayout* right_content_placeholder;
    QDialogButtonBox* buttonBox;

    // Call once, on a dialog that has no layout yet: a widget accepts a single top layout, and a
    // second call would also overwrite the pointers to the first set of widgets.
    void setupUi(QDialog* BaseDialog)
    {
        // A name the caller has already given is kept.
        if (BaseDialog->objectName().isEmpty())
            BaseDialog->setObjectName(QString::fromUtf8("BaseDialog"));
        BaseDialog->resize(114, 216);
        BaseDialog->setSizePolicy(QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
        BaseDialog->setStyleSheet(QString::fromUtf8(kStyleSheet));

        verticalLayout = new QVBoxLayout(BaseDialog);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setSpacing(0);
        // No margins here, so the title strip reaches the dialog's edges; the 24-pixel inset
        // belongs to `body` alone.
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        window_title = new QLabel(BaseDialog);
        window_title->setObjectName(QString::fromUtf8("window_title"));
        window_title->setMinimumSize(QSize(0, 37));
        // 16777215 is Qt's largest widget size, meaning no limit on the width. Equal minimum and
        // maximum heights pin the strip at 37 pixels.
        window_title->setMaximumSize(QSize(16777215, 37));
        window_title->setBaseSize(QSize(0, 37));
        window_title->setAlignment(Qt::AlignCenter);
        verticalLayout->addWidget(window_title);

        body = new QVBoxLayout();
        body->setObjectName(QString::fromUtf8("body"));
        body->setSpacing(24);
        body->setContentsMargins(24, 24, 24, 24);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setSpacing(0);
        // -1 leaves a margin unset. For a layout nested in another layout that comes to 0, as the
        // style's default margins apply to a widget's top layout.
        horizontalLayout->setContentsMargins(-1, 0, 0, -1);

        msg_layout = new QVBoxLayout();
        msg_layout->setObjectName(QString::fromUtf8("msg_layout"));
        msg_layout->setSpacing(0);
        msg_layout->setContentsMargins(-1, -1, -1, 0);

        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        verticalLayout_2->setSpacing(8);
        verticalLayout_2->setContentsMargins(-1, -1, -1, 0);

        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        horizontalLayout_2->setContentsMargins(-1, -1, -1, 0);

        icon = new QHiResLabel(BaseDialog);
        icon->setObjectName(QString::fromUtf8("icon"));
        icon->setMinimumSize(QSize(16, 16));
        icon->setMaximumSize(QSize(16, 16));
        horizontalLayout_2->addWidget(icon);
        verticalLayout_2->addLayout(horizontalLayout_2);

        title = new QLabel(BaseDialog);
        title->setObjectName(QString::fromUtf8("title"));
        title->setMaximumSize(QSize(16777215, 19));
        QFont titleFont;
        // A size in pixels does not vary with the screen's DPI, as one in points would.
        titleFont.setPixelSize(15);
        titleFont.setKerning(false);
        title->setFont(titleFont);
        verticalLayout_2->addWidget(title);

        message = new QLabel(BaseDialog);
        message->setObjectName(QString::fromUtf8("message"));
        message->setSizePolicy(QSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed));
        QFont messageFont;
        messageFont.setPixelSize(12);
        messageFont.setKerning(false);
        message->setFont(messageFont);
        // With wrapping on, the label's height follows from its width, so a long message takes
        // more lines instead of forcing the dialog wider.
        message->setWordWrap(true);
        verticalLayout_2->addWidget(message);
        msg_layout->addLayout(verticalLayout_2);

        content_layout = new QVBoxLayout();
        content_layout->setObjectName(QString::fromUtf8("content_layout"));
        content_layout->setSpacing(0);
        content_layout->setContentsMargins(-1, 0, -1, -1);
        msg_layout->addLayout(content_layout);
        horizontalLayout->addLayout(msg_layout);

        right_content_placeholder = new QVBoxLayout();
        right_content_placeholder->setObjectName(QString::fromUtf8("right_content_placeholder"));
        right_content_placeholder->setSpacing(0);
        horizontalLayout->addLayout(right_content_placeholder);
        body->addLayout(horizontalLayout);

        buttonBox = new QDialogButtonBox(BaseDialog);
        buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
        buttonBox->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding));
        buttonBox->setMinimumSize(QSize(0, 32));
        buttonBox->setMaximumSize(QSize(16777215, 32));
        // No standard buttons, so the box is empty until buttons are added to it.
        buttonBox->setStandardButtons(QDialogButtonBox::NoButton);
        buttonBox->setCenterButtons(false);
        body->addWidget(buttonBox);
        verticalLayout->addLayout(body);

        // Has to come last, since it writes through the label pointers set above.
        retranslateUi(BaseDialog);
    }

    // Sets placeholders, so calling it again later overwrites any title, message or strip text set
    // in the meantime. The strip's text and the window's own title are separate and must be set
    // separately.
    void retranslateUi(QDialog* BaseDialog)
    {
        BaseDialog->setWindowTitle(QCoreApplication::translate("BaseDialog", "Dialog", nullptr));
        window_title->setText(QCoreApplication::translate("BaseDialog", "TextLabel", nullptr));
        icon->setText(QCoreApplication::translate("BaseDialog", "ICON", nullptr));
        title->setText(QCoreApplication::translate("BaseDialog", "TITLE", nullptr));
        message->setText(QCoreApplication::translate("BaseDialog", "MESSAGE", nullptr));
    }

private:
    // Rules with an object name outrank plain type rules wherever they stand, so the title,
    // message and strip keep their colours although the general QLabel rule comes later. Likewise
    // `:disabled:default` is more specific than `:default`, which gives a disabled default button
    // the faint blue instead of the full one.
    static constexpr const char* kStyleSheet =
        "QDialog { border-radius: 8px; border-color: #2C2C2C; background: #1C1C1C; }\n"
        "QLabel#title { color: #FFFFFF; }\n"
        "QLabel#message { color: #808080; }\n"
        "QPushButton { height: 32px; border-radius: 4px; background: rgba(255,255,255,0.05); font-size: 14;"
        " padding-left: 24px; padding-right: 24px; color: #FFFFFF; }\n"
        "QPushButton:pressed { color: rgba(255,255,255,0.5); }\n"
        "QPushButton:has-siblings { border: 1px solid red; }\n"
        "QPushButton:default { background: #007AFF; }\n"
        "QPushButton:disabled:default { color: rgba(255,255,255,0.5); background-color: rgba(0, 122, 255, "
        "0.20); }\n"
        "QDialogButtonBox { background: red; border: 1px solid red; }\n"
        "QLabel#window_title { background: #141414; color: rgba(255,255,255,127); }\n"
        // Drawn for a dark appearance: labels that no rule colours take its label colour.
        "QLabel { color: rgba(255,255,255,0.85); }\n"
        // The buttons as on the platform the dialogs were drawn for, whatever the desktop's
        // habits: the accepting one rightmost, and no icons.
        "QDialogButtonBox { button-layout: 1; dialogbuttonbox-buttons-have-icons: 0; }\n";
};

namespace Ui {
// Adds nothing but the Ui:: name by which form classes are customarily used.
class BaseDialog : public Ui_BaseDialog
{
};
} // namespace Ui
