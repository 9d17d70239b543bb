/*
 * Builds the widgets of a fixed-width update dialog and leaves the behaviour to the class that
 * uses the form. setupUi creates the tree from the outside in: a logo column on the left, and on
 * the right a column with heading, message, check box and button row. It then calls retranslateUi
 * for the texts and connects slots by object name, so both steps find their widgets in place. The
 * two button layouts are left empty for the user of the form to fill.
 */
#pragma once

// The update window's form, set up as the form compiler would (font sizes in pixels, see
// ui_QWaitingDialog.h).

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

class Ui_QUpdateDialog
{
public:
    // These pointers have no value until setupUi has run. The widgets and layouts belong to the
    // dialog through Qt's parent chain, so the form deletes nothing and its pointers must not be
    // used after the dialog is gone.
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayout_2;
    QLabel* logo_2;
    QSpacerItem* verticalSpacer;
    QVBoxLayout* verticalLayout;
    QVBoxLayout* verticalLayout_3;
    QLabel* lbl_message_2;
    QLabel* label_message;
    QCheckBox* checkBox;
    QHBoxLayout* horizontalLayout_2;
    QHBoxLayout* layout_btn;
    QSpacerItem* horizontalSpacer;
    QHBoxLayout* layout_btn_right;

    void setupUi(QDialog* QUpdateDialog)
    {
        // A name given to the dialog beforehand is kept.
        if (QUpdateDialog->objectName().isEmpty())
            QUpdateDialog->setObjectName(QString::fromUtf8("QUpdateDialog"));
        QUpdateDialog->resize(575, 191);
        // Equal minimum and maximum widths pin the window at 575, while its height may follow the
        // text up to 720.
        QUpdateDialog->setMinimumSize(QSize(575, 0));
        QUpdateDialog->setMaximumSize(QSize(575, 720));

        // Built with the dialog as parent, this becomes its top-level layout. The layouts below
        // are made without a parent and get one from addLayout.
        horizontalLayout = new QHBoxLayout(QUpdateDialog);
        horizontalLayout->setSpacing(7);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(20, 20, 20, 20);

        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        logo_2 = new QLabel(QUpdateDialog);
        logo_2->setObjectName(QString::fromUtf8("logo_2"));
        logo_2->setMinimumSize(QSize(64, 64));
        logo_2->setMaximumSize(QSize(64, 64));
        logo_2->setPixmap(QPixmap(QString::fromUtf8(":/images/icon-macos.png")));
        logo_2->setScaledContents(true);
        verticalLayout_2->addWidget(logo_2);
        // Takes the spare height under the logo, so that the logo stays at the top when the
        // message is long.
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout_2->addItem(verticalSpacer);
        horizontalLayout->addLayout(verticalLayout_2);

        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout_3 = new QVBoxLayout();
        verticalLayout_3->setSpacing(10);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        // The order is left, top, right, bottom. A margin of -1 keeps the default, which is zero
        // for a layout nested in another.
        verticalLayout_3->setContentsMargins(8, -1, -1, -1);
        lbl_message_2 = new QLabel(QUpdateDialog);
        lbl_message_2->setObjectName(QString::fromUtf8("lbl_message_2"));
        QFont headingFont;
        headingFont.setFamily(QString::fromUtf8("Arial"));
        headingFont.setPixelSize(12);
        headingFont.setBold(true);
        lbl_message_2->setFont(headingFont);
        verticalLayout_3->addWidget(lbl_message_2);
        label_message = new QLabel(QUpdateDialog);
        label_message->setObjectName(QString::fromUtf8("label_message"));
        // The message takes the extra height, and the heading above and the check box below stay
        // compact.
        label_message->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding));
        QFont messageFont;
        messageFont.setPixelSize(11);
        label_message->setFont(messageFont);
        label_message->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        label_message->setWordWrap(true);
        verticalLayout_3->addWidget(label_message);
        checkBox = new QCheckBox(QUpdateDialog);
        checkBox->setObjectName(QString::fromUtf8("checkBox"));
        checkBox->setFocusPolicy(Qt::NoFocus);
        verticalLayout_3->addWidget(checkBox);
        verticalLayout->addLayout(verticalLayout_3);

        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        layout_btn = new QHBoxLayout();
        layout_btn->setSpacing(10);
        layout_btn->setObjectName(QString::fromUtf8("layout_btn"));
        horizontalLayout_2->addLayout(layout_btn);
        // Stretches between the two button groups and holds one at the left edge and the other at
        // the right.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout_2->addItem(horizontalSpacer);
        layout_btn_right = new QHBoxLayout();
        layout_btn_right->setSpacing(10);
        layout_btn_right->setObjectName(QString::fromUtf8("layout_btn_right"));
        horizontalLayout_2->addLayout(layout_btn_right);
        verticalLayout->addLayout(horizontalLayout_2);
        horizontalLayout->addLayout(verticalLayout);

        retranslateUi(QUpdateDialog);
        // Looks up the children that exist now, by name. Buttons added to the layouts later are
        // not covered and need their own connections.
        QMetaObject::connectSlotsByName(QUpdateDialog);
    }

    // Can run again after a language change, but it then overwrites the message and clears the
    // heading and check box texts, so the caller must set them anew.
    void retranslateUi(QDialog* QUpdateDialog)
    {
        QUpdateDialog->setWindowTitle(QCoreApplication::translate("QUpdateDialog", "DISPLAY_NAME", nullptr));
        lbl_message_2->setText(QString());
        label_message->setText(QCoreApplication::translate(
            "QUpdateDialog", "<html><head/><body><p>Message</p></body></html>", nullptr));
        checkBox->setText(QString());
    }
};

namespace Ui {
// Adds nothing to the form. The namespace lets a dialog class use the same name outside it.
class QUpdateDialog : public Ui_QUpdateDialog
{
};
} // namespace Ui
