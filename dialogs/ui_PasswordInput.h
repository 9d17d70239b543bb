/*
 * Builds the password entry block: the field, a strip for the error line, and a row with the
 * remember switch at the right. The wrong state is mostly a matter of styling, as a wrong_pwd
 * property on the field selects the red rule in the style sheet. The error label is shown or
 * hidden separately, and the form does neither by itself. The strip around it keeps its height, so
 * the row below does not move.
 */
#pragma once

// The password dialog's input form, set up as the form compiler would (font sizes in pixels, see
// ui_BaseDialog.h).

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

class Ui_PasswordInput
{
public:
    QVBoxLayout* verticalLayout;
    QLineEdit* lineEdit;
    // Plain container that reserves the error line's space whether or not `label` is visible.
    QWidget* widget;
    QLabel* label;
    QHBoxLayout* horizontalLayout;
    QLabel* remember_label;
    QSpacerItem* horizontalSpacer;
    QCheckBox* remember_password;

    void setupUi(QWidget* PasswordInput)
    {
        if (PasswordInput->objectName().isEmpty())
            PasswordInput->setObjectName(QString::fromUtf8("PasswordInput"));
        // Fixed at 90 pixels, which just holds the rows: 40 for the field, 16 for the strip, 1 +
        // 24 for the switch row and two gaps of 4 make 89. A taller row needs this raised as well.
        PasswordInput->setMinimumSize(QSize(0, 90));
        PasswordInput->setMaximumSize(QSize(16777215, 90));
        QFont formFont;
        formFont.setKerning(false);
        PasswordInput->setFont(formFont);
        PasswordInput->setStyleSheet(QString::fromUtf8(kStyleSheet));

        verticalLayout = new QVBoxLayout(PasswordInput);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setSpacing(4);
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        lineEdit = new QLineEdit(PasswordInput);
        // The dialog's tests find the field, the error label and the switch by these object names,
        // and the style sheet uses the latter two, so a rename has to be made in each place.
        lineEdit->setObjectName(QString::fromUtf8("lineEdit"));
        lineEdit->setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
        lineEdit->setMinimumSize(QSize(222, 40));
        lineEdit->setMaximumSize(QSize(16777215, 40));
        QFont editFont;
        editFont.setPixelSize(15);
        editFont.setKerning(false);
        lineEdit->setFont(editFont);
        lineEdit->setCursor(QCursor(Qt::IBeamCursor));
        // Password has the enum value 2, which the style sheet's echoMode="2" selector matches; in
        // another mode the field would fall back to the red base rule.
        lineEdit->setEchoMode(QLineEdit::Password);
        lineEdit->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignBottom);
        verticalLayout->addWidget(lineEdit);

        widget = new QWidget(PasswordInput);
        widget->setObjectName(QString::fromUtf8("widget"));
        widget->setMinimumSize(QSize(0, 16));
        label = new QLabel(widget);
        label->setObjectName(QString::fromUtf8("label"));
        // The strip has no layout, so the label is placed by hand: 15 pixels high within the
        // strip's 16.
        label->setGeometry(QRect(0, 0, 225, 15));
        QFont labelFont;
        labelFont.setPixelSize(12);
        labelFont.setKerning(false);
        label->setFont(labelFont);
        verticalLayout->addWidget(widget);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setContentsMargins(0, 1, 0, 0);
        remember_label = new QLabel(PasswordInput);
        remember_label->setObjectName(QString::fromUtf8("remember_label"));
        horizontalLayout->addWidget(remember_label);
        // Takes up the spare width and so pushes the switch to the right edge.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        remember_password = new QCheckBox(PasswordInput);
        remember_password->setObjectName(QString::fromUtf8("remember_password"));
        // The same 36 by 24 as the indicator in the style sheet; change them together or the
        // picture is cut off or leaves a gap.
        remember_password->setMinimumSize(QSize(36, 24));
        remember_password->setMaximumSize(QSize(36, 24));
        remember_password->setIconSize(QSize(36, 24));
        remember_password->setChecked(false);
        remember_password->setTristate(false);
        horizontalLayout->addWidget(remember_password);
        verticalLayout->addLayout(horizontalLayout);

        retranslateUi(PasswordInput);
    }

    void retranslateUi(QWidget* PasswordInput)
    {
        PasswordInput->setWindowTitle(QCoreApplication::translate("PasswordInput", "Form", nullptr));
        lineEdit->setPlaceholderText(QCoreApplication::translate("PasswordInput", "Password", nullptr));
        // Set whatever the state, since it is the label's visibility that tells the user of a
        // refusal.
        label->setText(QCoreApplication::translate("PasswordInput", "Wrong Password. Try again", nullptr));
        remember_label->setText(QCoreApplication::translate("PasswordInput", "Remember Password", nullptr));
        remember_password->setText(QString());
    }

private:
    // The echoMode and wrong_pwd selectors are equally specific, so the later one wins; wrong_pwd
    // must stay after echoMode or a refused password would show in white. Qt does not re-evaluate
    // property selectors by itself when a property changes, so the field has to be re-polished
    // after wrong_pwd is set or cleared.
    static constexpr const char* kStyleSheet =
        "QLineEdit { border-radius: 4px; border: 1px solid #CA2932; background: #000000; color: #CA2932;"
        " lineedit-password-character: 42; padding: 12 14 13 14; }\n"
        "QLineEdit[echoMode=\"2\"] { border-radius: 4px; border: 1px solid rgba(255,255,255,0.05); color: "
        "white;"
        " lineedit-password-character: 42; padding: 12 14 10 14; }\n"
        "QLineEdit[wrong_pwd=\"true\"] { border: 1px solid #CA2932; color: #CA2932; }\n"
        "QLabel#label { color: #CA2932; }\n"
        "QCheckBox#remember_password { spacing: 0px; }\n"
        "QCheckBox#remember_password::indicator { width: 36px; height: 24px; }\n"
        "QCheckBox#remember_password::indicator:unchecked { image: "
        "url(:/dialogs/imgs/checkbox_unchecked.svg); }\n"
        "QCheckBox#remember_password::indicator:checked { image: url(:/dialogs/imgs/checkbox_checked.svg); "
        "}\n";
};

namespace Ui {
class PasswordInput : public Ui_PasswordInput
{
};
} // namespace Ui
