/*
 * Builds the problem-report form as one column: name, e-mail address and description, each under
 * its own label, then a row with the log checkbox and a legend for the red asterisks. The
 * asterisks are just label text; the form checks no input and sends nothing, so whoever uses it
 * reads the fields and enforces what is required. setupUi must run before any field is touched,
 * and it finishes by setting the texts.
 */
#pragma once

// The problem-report form, set up as the form compiler would.

#include "dialogs/ui_ScrollBarStyle.h"
#include <QCheckBox>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

// Holds plain pointers, unset until setupUi. The widgets become children of the host widget, which
// deletes them.
class Ui_ReportProblemDialog
{
public:
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayout_2;
    QLabel* NameLabel;
    QLineEdit* Name;
    QLabel* EmailLabel;
    QLineEdit* Email;
    QLabel* DescriptionLabel;
    QPlainTextEdit* Description;
    QHBoxLayout* horizontalLayout_2;
    QCheckBox* checkBox;
    // The legend that explains the asterisk, not the checkbox's caption; the checkbox carries its
    // own text.
    QLabel* label;

    void setupUi(QWidget* ReportProblemDialog)
    {
        if (ReportProblemDialog->objectName().isEmpty())
            ReportProblemDialog->setObjectName(QString::fromUtf8("ReportProblemDialog"));
        ReportProblemDialog->setMinimumSize(QSize(400, 400));
        // The scroll bar rules reach the description box because a style sheet applies to the
        // widget's children too. No extra handle declaration is passed, so its slot in the rule
        // stays empty.
        ReportProblemDialog->setStyleSheet(QString::fromUtf8(kStyleSheet) + DialogScrollBarStyle());

        horizontalLayout = new QHBoxLayout(ReportProblemDialog);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setSpacing(7);
        horizontalLayout->setContentsMargins(0, 0, 0, 0);

        // Created without a parent; addLayout further down hands it to horizontalLayout, and the
        // widgets already name the form as their parent.
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QString::fromUtf8("verticalLayout_2"));
        verticalLayout_2->setSpacing(10);
        verticalLayout_2->setContentsMargins(0, -1, 0, -1);

        NameLabel = new QLabel(ReportProblemDialog);
        NameLabel->setObjectName(QString::fromUtf8("NameLabel"));
        // The text carries a coloured span. The other labels leave the format at Qt's automatic
        // detection, which recognises such markup.
        NameLabel->setTextFormat(Qt::RichText);
        verticalLayout_2->addWidget(NameLabel);
        Name = new QLineEdit(ReportProblemDialog);
        Name->setObjectName(QString::fromUtf8("Name"));
        // Limits the height to the 40 pixels the style sheet also asks for, and leaves the width
        // free.
        Name->setMaximumSize(QSize(16777215, 40));
        verticalLayout_2->addWidget(Name);

        EmailLabel = new QLabel(ReportProblemDialog);
        EmailLabel->setObjectName(QString::fromUtf8("EmailLabel"));
        verticalLayout_2->addWidget(EmailLabel);
        Email = new QLineEdit(ReportProblemDialog);
        Email->setObjectName(QString::fromUtf8("Email"));
        Email->setMaximumSize(QSize(16777215, 40));
        verticalLayout_2->addWidget(Email);

        DescriptionLabel = new QLabel(ReportProblemDialog);
        DescriptionLabel->setObjectName(QString::fromUtf8("DescriptionLabel"));
        verticalLayout_2->addWidget(DescriptionLabel);
        Description = new QPlainTextEdit(ReportProblemDialog);
        Description->setObjectName(QString::fromUtf8("Description"));
        // Caps the box's height; longer descriptions scroll within it.
        Description->setMaximumSize(QSize(16777215, 183));
        // Insets the text by 12 pixels. The line edits get their inset from padding in the style
        // sheet, and the QPlainTextEdit rule has none.
        Description->document()->setDocumentMargin(12);
        verticalLayout_2->addWidget(Description);

        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
        checkBox = new QCheckBox(ReportProblemDialog);
        checkBox->setObjectName(QString::fromUtf8("checkBox"));
        // Starts unchecked, so attaching logs takes a deliberate click.
        checkBox->setChecked(false);
        checkBox->setTristate(false);
        horizontalLayout_2->addWidget(checkBox);
        label = new QLabel(ReportProblemDialog);
        label->setObjectName(QString::fromUtf8("label"));
        horizontalLayout_2->addWidget(label);
        verticalLayout_2->addLayout(horizontalLayout_2);

        horizontalLayout->addLayout(verticalLayout_2);

        retranslateUi(ReportProblemDialog);
    }

    // Can be run again after a language change: it touches labels and captions, not what the user
    // has typed. Translations must keep the span markup, or the asterisks lose their colour.
    void retranslateUi(QWidget* ReportProblemDialog)
    {
        ReportProblemDialog->setWindowTitle(
            QCoreApplication::translate("ReportProblemDialog", "Form", nullptr));
        NameLabel->setText(QCoreApplication::translate("ReportProblemDialog",
                                                       "Name<span style=\"color: red;\">*</span>", nullptr));
        EmailLabel->setText(QCoreApplication::translate(
            "ReportProblemDialog", "E-mail address<span style=\"color: red;\">*</span>", nullptr));
        DescriptionLabel->setText(QCoreApplication::translate(
            "ReportProblemDialog", "Description of problem<span style=\"color: red;\">*</span>", nullptr));
        // The leading space widens the gap between the indicator and its caption, so a translation
        // should keep it.
        checkBox->setText(QCoreApplication::translate("ReportProblemDialog", " Attach logs", nullptr));
        label->setText(QCoreApplication::translate("ReportProblemDialog",
                                                   "<span style=\"color: red;\">*</span><span style=\"color: "
                                                   "rgba(255,255,255,0.5);\">required</span>",
                                                   nullptr));
    }

private:
    // The checkbox pictures are Qt resources, which the program has to have registered for them to
    // appear. `label` is left out of the colour rule at the end because its spans bring their own
    // colours.
    static constexpr const char* kStyleSheet =
        "QLineEdit { border-radius: 4px; color: white; background: rgba(0,0,0,32); height: 40px;"
        " border: 1px solid rgba(255, 255, 255, 10); padding: 12 14 13 14; }\n"
        "QPlainTextEdit { border-radius: 4px; color: white; background: rgba(0,0,0,32);"
        " border: 1px solid rgba(255, 255, 255, 10); }\n"
        "QCheckBox::indicator:unchecked { image: url(:/images/checkbox_off.svg); }\n"
        "QCheckBox::indicator:checked { image: url(:/images/checkbox_on.svg); }\n"
        "QLabel#DescriptionLabel, QLabel#EmailLabel, QLabel#NameLabel, QCheckBox#checkBox {"
        " color: rgb(221, 225, 225); }\n";
};

namespace Ui {
// Adds nothing but the Ui:: name.
class ReportProblemDialog : public Ui_ReportProblemDialog
{
};
} // namespace Ui
