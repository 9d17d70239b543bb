/*
 * Builds a small application-modal dialog with a logo, a message line, a thin progress bar and one
 * button at the lower right. setupUi creates and nests the widgets, then has retranslateUi put in
 * the starting texts, and last connects slots by object name. The form holds no progress logic:
 * its user moves the bar and changes the message through the public pointers after setupUi.
 */
#pragma once

// The download progress window's form, set up as the form compiler would. Font sizes in points
// on the platform the forms were drawn for are logical pixels there, so they are pixel sizes here.

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

class Ui_QWaitingDialog
{
public:
    // Assigned by setupUi and owned by the dialog through Qt's parent chain. They are valid from
    // that call until the dialog is destroyed.
    QHBoxLayout* horizontalLayout_2;
    QVBoxLayout* verticalLayout;
    QLabel* logo;
    QSpacerItem* verticalSpacer;
    QHBoxLayout* horizontalLayout_3;
    QVBoxLayout* verticalLayout_3;
    QLabel* lbl_message;
    QProgressBar* progressBar;
    QHBoxLayout* horizontalLayout;
    QSpacerItem* horizontalSpacer;
    QPushButton* btn_close;

    void setupUi(QDialog* QWaitingDialog)
    {
        if (QWaitingDialog->objectName().isEmpty())
            QWaitingDialog->setObjectName(QString::fromUtf8("QWaitingDialog"));
        // Blocks input to the application's other windows while this one is shown. Qt applies a
        // change of modality when a window is shown, so it is set here, ahead of that.
        QWaitingDialog->setWindowModality(Qt::ApplicationModal);
        QWaitingDialog->setEnabled(true);
        QWaitingDialog->resize(400, 124);
        QWaitingDialog->setMinimumSize(QSize(400, 108));
        // The width is fixed at 400 and the height can shrink from 124 to 108. At 124 the margins
        // leave 84 inside; two gaps of 14, the bar's 10 and the button's minimum of 24 use 62,
        // which leaves 22 for the message.
        QWaitingDialog->setMaximumSize(QSize(400, 124));

        horizontalLayout_2 = new QHBoxLayout(QWaitingDialog);
        horizontalLayout_2->setSpacing(0);
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        horizontalLayout_2->setContentsMargins(20, 20, 20, 20);

        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setContentsMargins(0, -1, -1, -1);
        logo = new QLabel(QWaitingDialog);
        logo->setObjectName(QString::fromUtf8("logo"));
        logo->setMinimumSize(QSize(64, 64));
        logo->setMaximumSize(QSize(64, 64));
        logo->setPixmap(QPixmap(QString::fromUtf8(":/images/icon-macos.png")));
        logo->setScaledContents(true);
        verticalLayout->addWidget(logo);
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout->addItem(verticalSpacer);
        horizontalLayout_2->addLayout(verticalLayout);

        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName(QString::fromUtf8("horizontalLayout_3"));
        // The outer layout has no spacing, so this left margin is the gap beside the logo. Of the
        // 400 pixels, 40 go to the outer margins, 64 to the logo and 26 to the gap, which leaves
        // 270 for the text and the bar.
        horizontalLayout_3->setContentsMargins(26, 0, 0, 0);
        verticalLayout_3 = new QVBoxLayout();
        verticalLayout_3->setSpacing(14);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        lbl_message = new QLabel(QWaitingDialog);
        lbl_message->setObjectName(QString::fromUtf8("lbl_message"));
        QFont font;
        font.setFamily(QString::fromUtf8("Arial"));
        font.setPixelSize(12);
        font.setBold(true);
        lbl_message->setFont(font);
        verticalLayout_3->addWidget(lbl_message);
        progressBar = new QProgressBar(QWaitingDialog);
        progressBar->setObjectName(QString::fromUtf8("progressBar"));
        progressBar->setMinimumSize(QSize(0, 10));
        // The width limit is Qt's largest widget size, so the bar fills its column while its
        // height stays at 10.
        progressBar->setMaximumSize(QSize(16777215, 10));
        progressBar->setValue(0);
        progressBar->setAlignment(Qt::AlignCenter);
        progressBar->setTextVisible(false);
        verticalLayout_3->addWidget(progressBar);
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setSpacing(0);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        // Placed before the button, it takes the free width and pushes the button to the right
        // edge.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        btn_close = new QPushButton(QWaitingDialog);
        btn_close->setObjectName(QString::fromUtf8("btn_close"));
        // The button keeps the size it asks for, so a longer translated label widens it at the
        // expense of the spacer.
        btn_close->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
        btn_close->setMinimumSize(QSize(0, 24));
        horizontalLayout->addWidget(btn_close);
        verticalLayout_3->addLayout(horizontalLayout);
        horizontalLayout_3->addLayout(verticalLayout_3);
        horizontalLayout_2->addLayout(horizontalLayout_3);

        retranslateUi(QWaitingDialog);
        // Must follow the setObjectName calls, because slots named on_<object>_<signal> are
        // matched against those names.
        QMetaObject::connectSlotsByName(QWaitingDialog);
    }

    // Running it again puts the starting message back over whatever the dialog shows by then; the
    // bar's value is not touched.
    void retranslateUi(QDialog* QWaitingDialog)
    {
        QWaitingDialog->setWindowTitle(
            QCoreApplication::translate("QWaitingDialog", "DISPLAY_NAME", nullptr));
        lbl_message->setText(QCoreApplication::translate("QWaitingDialog", "Ready To Install", nullptr));
        btn_close->setText(QCoreApplication::translate("QWaitingDialog", "CANCEL", nullptr));
    }
};

namespace Ui {
// An empty subclass, so that a dialog class of the same name can exist outside the namespace.
class QWaitingDialog : public Ui_QWaitingDialog
{
};
} // namespace Ui
