/*
 * Builds an application-modal message window from four rows stacked without spacing: a scrolling
 * message, a check box, a pair of radio buttons and a button bar. Each row is a widget of its own
 * that carries its own margins, so a row can be hidden as a whole and its space closes up. setupUi
 * creates the rows from top to bottom, then retranslateUi fills in the texts, and slots are
 * connected by name at the end. The button layouts start out empty and are filled by the user of
 * the form.
 */
#pragma once

// The message window's form, set up as the form compiler would.

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

class Ui_QZRMessageWindow
{
public:
    // Valid once setupUi has run and for as long as the dialog lives, since the dialog owns what
    // they point to.
    QVBoxLayout* verticalLayout;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_message;
    QWidget* check_box_widget;
    QHBoxLayout* horizontalLayout_2;
    QCheckBox* checkBox;
    QWidget* radio_button_widget;
    QVBoxLayout* verticalLayout_3;
    QRadioButton* rbtn_first;
    QRadioButton* rbtn_second;
    QWidget* button_list;
    QHBoxLayout* horizontalLayout;
    QHBoxLayout* layout_btn;
    QSpacerItem* horizontalSpacer;
    QHBoxLayout* layout_btn_right;

    void setupUi(QDialog* QZRMessageWindow)
    {
        if (QZRMessageWindow->objectName().isEmpty())
            QZRMessageWindow->setObjectName(QString::fromUtf8("QZRMessageWindow"));
        QZRMessageWindow->setWindowModality(Qt::ApplicationModal);
        QZRMessageWindow->resize(420, 287);
        // The window can grow from 420 to 900 wide and up to 720 high; a longer message has to
        // scroll.
        QZRMessageWindow->setMinimumSize(QSize(420, 0));
        QZRMessageWindow->setMaximumSize(QSize(900, 720));

        verticalLayout = new QVBoxLayout(QZRMessageWindow);
        verticalLayout->setSpacing(0);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        // The right margin is smaller than the left one because the message, check box and right
        // button group add 20 of their own: 11 + 20 gives the same 31 as on the left. The scroll
        // area itself reaches further right, which leaves its scroll bar room beside the text.
        verticalLayout->setContentsMargins(31, 26, 11, 15);

        scrollArea = new QScrollArea(QZRMessageWindow);
        scrollArea->setObjectName(QString::fromUtf8("scrollArea"));
        scrollArea->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding));
        scrollArea->setMinimumSize(QSize(0, 20));
        scrollArea->setFrameShape(QFrame::NoFrame);
        // Lets the contents follow the width of the view, so the label wraps to it. Without this
        // the contents would keep their own size when the window is resized.
        scrollArea->setWidgetResizable(true);
        scrollArea->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        // Made without a parent, since setWidget below hands it to the scroll area.
        scrollAreaWidgetContents = new QWidget();
        scrollAreaWidgetContents->setObjectName(QString::fromUtf8("scrollAreaWidgetContents"));
        verticalLayout_2 = new QVBoxLayout(scrollAreaWidgetContents);
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        verticalLayout_2->setContentsMargins(0, 0, 20, 0);
        label_message = new QLabel(scrollAreaWidgetContents);
        label_message->setObjectName(QString::fromUtf8("label_message"));
        label_message->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        label_message->setWordWrap(true);
        verticalLayout_2->addWidget(label_message);
        // Comes after the layout and label are in place: Qt wants the contents to have their
        // layout before they are given to the scroll area.
        scrollArea->setWidget(scrollAreaWidgetContents);
        verticalLayout->addWidget(scrollArea);

        check_box_widget = new QWidget(QZRMessageWindow);
        check_box_widget->setObjectName(QString::fromUtf8("check_box_widget"));
        check_box_widget->setMaximumSize(QSize(16777215, 162));
        horizontalLayout_2 = new QHBoxLayout(check_box_widget);
        horizontalLayout_2->setSpacing(10);
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        horizontalLayout_2->setContentsMargins(0, 17, 20, 20);
        checkBox = new QCheckBox(check_box_widget);
        checkBox->setObjectName(QString::fromUtf8("checkBox"));
        // The check box takes no keyboard focus and is left out of the Tab order; the mouse still
        // toggles it.
        checkBox->setFocusPolicy(Qt::NoFocus);
        horizontalLayout_2->addWidget(checkBox);
        verticalLayout->addWidget(check_box_widget);

        radio_button_widget = new QWidget(QZRMessageWindow);
        radio_button_widget->setObjectName(QString::fromUtf8("radio_button_widget"));
        verticalLayout_3 = new QVBoxLayout(radio_button_widget);
        verticalLayout_3->setSpacing(10);
        verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
        // The left margin of 35 indents the choices under the message.
        verticalLayout_3->setContentsMargins(35, 0, 0, 20);
        rbtn_first = new QRadioButton(radio_button_widget);
        rbtn_first->setObjectName(QString::fromUtf8("rbtn_first"));
        verticalLayout_3->addWidget(rbtn_first);
        rbtn_second = new QRadioButton(radio_button_widget);
        rbtn_second->setObjectName(QString::fromUtf8("rbtn_second"));
        // Radio buttons with the same parent exclude each other, so checking the first one clears
        // this default. Both must stay children of radio_button_widget for that.
        rbtn_second->setChecked(true);
        verticalLayout_3->addWidget(rbtn_second);
        verticalLayout->addWidget(radio_button_widget);

        button_list = new QWidget(QZRMessageWindow);
        button_list->setObjectName(QString::fromUtf8("button_list"));
        button_list->setMinimumSize(QSize(0, 62));
        // Equal limits fix the bar at 62 high; the margins of 1 above and below leave 60 for the
        // buttons.
        button_list->setMaximumSize(QSize(16777215, 62));
        horizontalLayout = new QHBoxLayout(button_list);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 1, 0, 1);
        layout_btn = new QHBoxLayout();
        layout_btn->setSpacing(10);
        layout_btn->setObjectName(QString::fromUtf8("layout_btn"));
        horizontalLayout->addLayout(layout_btn);
        // Keeps the two button groups at opposite ends of the bar.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        layout_btn_right = new QHBoxLayout();
        layout_btn_right->setSpacing(10);
        layout_btn_right->setObjectName(QString::fromUtf8("layout_btn_right"));
        layout_btn_right->setContentsMargins(-1, -1, 20, -1);
        horizontalLayout->addLayout(layout_btn_right);
        verticalLayout->addWidget(button_list);

        retranslateUi(QZRMessageWindow);
        // Sees the widgets created above. Buttons put into the bar afterwards have to be connected
        // by the code that adds them.
        QMetaObject::connectSlotsByName(QZRMessageWindow);
    }

    // Sets the texts and leaves the chosen radio button and the check state alone. A repeated call
    // replaces the caller's message with the placeholder and empties the check box text.
    void retranslateUi(QDialog* QZRMessageWindow)
    {
        QZRMessageWindow->setWindowTitle(
            QCoreApplication::translate("QZRMessageWindow", "DISPLAY_NAME", nullptr));
        label_message->setText(QCoreApplication::translate(
            "QZRMessageWindow", "<html><head/><body><p>Message</p></body></html>", nullptr));
        checkBox->setText(QString());
        rbtn_first->setText(QCoreApplication::translate("QZRMessageWindow", "Transcoded", nullptr));
        rbtn_second->setText(QCoreApplication::translate("QZRMessageWindow", "Original files", nullptr));
    }
};

namespace Ui {
// Gives the form its name inside the namespace, apart from the dialog class that may share it.
class QZRMessageWindow : public Ui_QZRMessageWindow
{
};
} // namespace Ui
