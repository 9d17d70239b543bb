/*
 * Lays out a single text browser that fills its host widget edge to edge. The form loads no text
 * itself; that is put into textBrowser after setupUi.
 */
#pragma once

// The licences dialog's form, set up as the form compiler would.

#include "dialogs/ui_ScrollBarStyle.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QTextBrowser>
#include <QWidget>

class Ui_Licenses
{
public:
    QHBoxLayout* horizontalLayout;
    QTextBrowser* textBrowser;

    void setupUi(QWidget* Licenses)
    {
        if (Licenses->objectName().isEmpty())
            Licenses->setObjectName(QString::fromUtf8("Licenses"));
        // The extra declaration goes into the scroll bar handle's rule, so the handle stays at
        // least 12 pixels long however long the text is.
        Licenses->setStyleSheet(QString::fromUtf8(kStyleSheet) + DialogScrollBarStyle("min-height: 12px;"));
        horizontalLayout = new QHBoxLayout(Licenses);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalLayout->setSpacing(0);
        horizontalLayout->setContentsMargins(0, 0, 0, 0);
        textBrowser = new QTextBrowser(Licenses);
        textBrowser->setObjectName(QString::fromUtf8("textBrowser"));
        textBrowser->setMinimumSize(QSize(661, 447));
        // Clicked web links open in the desktop's browser instead of making this widget navigate
        // away from its text.
        textBrowser->setOpenExternalLinks(true);
        horizontalLayout->addWidget(textBrowser);
        retranslateUi(Licenses);
    }

    void retranslateUi(QWidget* Licenses)
    {
        Licenses->setWindowTitle(QCoreApplication::translate("Licenses", "Form", nullptr));
    }

private:
    static constexpr const char* kStyleSheet = "QTextBrowser { color: white; background: rgba(0,0,0,32); }\n";
};

namespace Ui {
class Licenses : public Ui_Licenses
{
};
} // namespace Ui
