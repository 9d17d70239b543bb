/*
 * Shows one picture across a window of fixed size, 1024 by 600, with no margins or other controls.
 */
#pragma once

// The welcome dialog's form, set up as the form compiler would.

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

class Ui_WelcomeDialog
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* label;

    void setupUi(QWidget* WelcomeDialog)
    {
        if (WelcomeDialog->objectName().isEmpty())
            WelcomeDialog->setObjectName(QString::fromUtf8("WelcomeDialog"));
        WelcomeDialog->setFixedSize(QSize(1024, 600));
        verticalLayout = new QVBoxLayout(WelcomeDialog);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        label = new QLabel(WelcomeDialog);
        label->setObjectName(QString::fromUtf8("label"));
        label->setFixedSize(QSize(1024, 600));
        // Read from the program's Qt resources; if the path is not found the pixmap is null and
        // the label stays blank.
        label->setPixmap(QPixmap(QString::fromUtf8(":/images/pyxa cam - mac.png")));
        // Stretches the picture to the label without keeping its proportions, so an image of
        // another shape than 1024:600 would be distorted.
        label->setScaledContents(true);
        verticalLayout->addWidget(label);
        retranslateUi(WelcomeDialog);
    }

    void retranslateUi(QWidget* WelcomeDialog)
    {
        WelcomeDialog->setWindowTitle(QCoreApplication::translate("WelcomeDialog", "Form", nullptr));
        // Must stay empty: a QLabel shows either text or a pixmap, and real text here would
        // replace the picture.
        label->setText(QString());
    }
};

namespace Ui {
class WelcomeDialog : public Ui_WelcomeDialog
{
};
} // namespace Ui
