/*
 * Builds the widgets of a debug dialog and offers them as public pointers, the shape Qt's form
 * compiler gives its classes. setupUi has to run before anything else: it creates the tabs and the
 * bottom row, then has retranslateUi fill in the texts, selects a tab and connects slots by name.
 * The private helpers add to the settings layout and the tab widget, so these must exist before
 * the helpers are called. Qt's parent-child tree owns the widgets, and nothing is deleted here.
 */
#pragma once

// The debug window's form, set up as the form compiler would.

#include "streaming/latency/LatencySetting.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

// The pointers have no initial value and may be read only after setupUi. They become invalid when
// the dialog is destroyed, because Qt deletes the widgets along with it.
class Ui_DebugDialog
{
public:
    QVBoxLayout* verticalLayout;
    QTabWidget* tabWidget;
    QWidget* sync;
    QVBoxLayout* verticalLayout_sync;
    QLabel* sync_label;
    QWidget* audio;
    QVBoxLayout* verticalLayout_audio;
    QLabel* audio_label;
    QWidget* video;
    QVBoxLayout* verticalLayout_video;
    QLabel* video_label;
    QWidget* settings;
    QVBoxLayout* verticalLayout_settings;
    QHBoxLayout* horizontalLayout_1;
    QLabel* label;
    QLineEdit* periodicalUpdateEdit;
    QHBoxLayout* horizontalLayout_2;
    QCheckBox* force1080;
    QHBoxLayout* horizontalLayout_3;
    QLabel* streamStopDelayLabel;
    QLineEdit* streamStopDelayValue;
    QHBoxLayout* horizontalLayout_4;
    QCheckBox* ostrek_enable;
    QHBoxLayout* horizontalLayout_5;
    QLabel* label_2;
    QHBoxLayout* horizontalLayout_6;
    QCheckBox* statistics_frequency;
    QSpinBox* latency;
    QHBoxLayout* horizontalLayout_7;
    QLabel* label_3;
    QPushButton* eraseSettings;
    QWidget* dbg_info;
    QVBoxLayout* verticalLayout_dbg;
    QListWidget* msg_list;
    QHBoxLayout* horizontalLayout;
    QCheckBox* paused;
    QCheckBox* secret;
    QPushButton* reset_btn;
    QPushButton* crashMeButton;

    // Meant to run once for a dialog; a second call would build another set of widgets into the
    // same dialog.
    void setupUi(QDialog* DebugDialog)
    {
        // A name the caller has already given is kept.
        if (DebugDialog->objectName().isEmpty())
            DebugDialog->setObjectName(QString::fromUtf8("DebugDialog"));
        DebugDialog->resize(922, 483);
        DebugDialog->setModal(false);

        // Constructed with the dialog as its parent, the layout becomes the dialog's own, and what
        // is added to it resizes with the window.
        verticalLayout = new QVBoxLayout(DebugDialog);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        tabWidget = new QTabWidget(DebugDialog);
        tabWidget->setObjectName(QString::fromUtf8("tabWidget"));

        // Each call appends a tab, so these three get the indexes 0, 1 and 2. The tab widget has
        // to exist by now.
        sync = StatisticsPage("sync", sync_label, "sync_label", verticalLayout_sync);
        audio = StatisticsPage("audio", audio_label, "audio_label", verticalLayout_audio);
        video = StatisticsPage("video", video_label, "video_label", verticalLayout_video);

        // Created without a parent; addTab further down hands the page to the tab widget.
        settings = new QWidget();
        settings->setObjectName(QString::fromUtf8("settings"));
        verticalLayout_settings = new QVBoxLayout(settings);
        verticalLayout_settings->setObjectName(QString::fromUtf8("verticalLayout_settings"));

        // Row appends to the settings page, so the order of these calls is the order of the rows
        // on screen.
        horizontalLayout_1 = Row("horizontalLayout_1");
        label = new QLabel(settings);
        label->setObjectName(QString::fromUtf8("label"));
        horizontalLayout_1->addWidget(label);
        // The stretching spacer pushes the label to the left edge and the input field to the right
        // one.
        horizontalLayout_1->addItem(Spacer());
        periodicalUpdateEdit = new QLineEdit(settings);
        periodicalUpdateEdit->setObjectName(QString::fromUtf8("periodicalUpdateEdit"));
        // Equal minimum and maximum widths fix the field at 274 pixels. 16777215 is Qt's largest
        // widget size, so the height has no upper limit of its own.
        periodicalUpdateEdit->setMinimumSize(QSize(274, 0));
        periodicalUpdateEdit->setMaximumSize(QSize(274, 16777215));
        horizontalLayout_1->addWidget(periodicalUpdateEdit);

        horizontalLayout_2 = Row("horizontalLayout_2");
        force1080 = new QCheckBox(settings);
        force1080->setObjectName(QString::fromUtf8("force1080"));
        horizontalLayout_2->addWidget(force1080);
        horizontalLayout_2->addItem(Spacer());

        horizontalLayout_3 = Row("horizontalLayout_3");
        streamStopDelayLabel = new QLabel(settings);
        streamStopDelayLabel->setObjectName(QString::fromUtf8("streamStopDelayLabel"));
        horizontalLayout_3->addWidget(streamStopDelayLabel);
        horizontalLayout_3->addItem(Spacer());
        streamStopDelayValue = new QLineEdit(settings);
        streamStopDelayValue->setObjectName(QString::fromUtf8("streamStopDelayValue"));
        streamStopDelayValue->setMinimumSize(QSize(274, 0));
        streamStopDelayValue->setMaximumSize(QSize(274, 16777215));
        horizontalLayout_3->addWidget(streamStopDelayValue);

        horizontalLayout_4 = Row("horizontalLayout_4");
        ostrek_enable = new QCheckBox(settings);
        ostrek_enable->setObjectName(QString::fromUtf8("ostrek_enable"));
        horizontalLayout_4->addWidget(ostrek_enable);
        horizontalLayout_4->addItem(Spacer());

        // Holds just the label; the latency spin box itself sits in the next row, beside the
        // statistics check box.
        horizontalLayout_5 = Row("horizontalLayout_5");
        label_2 = new QLabel(settings);
        label_2->setObjectName(QString::fromUtf8("label_2"));
        horizontalLayout_5->addWidget(label_2);
        horizontalLayout_5->addItem(Spacer());

        horizontalLayout_6 = Row("horizontalLayout_6");
        statistics_frequency = new QCheckBox(settings);
        statistics_frequency->setObjectName(QString::fromUtf8("statistics_frequency"));
        horizontalLayout_6->addWidget(statistics_frequency);
        horizontalLayout_6->addItem(Spacer());
        latency = new QSpinBox(settings);
        latency->setObjectName(QString::fromUtf8("latency"));
        // The range has to be set before the value, because setValue clamps to the current range,
        // which is 0 to 99 by default. A value of 150 set first would end up as 99.
        latency->setMinimum(streaming::c_MinLatencyMs);
        latency->setMaximum(streaming::c_MaxLatencyMs);
        latency->setValue(streaming::c_DefaultLatencyMs);
        horizontalLayout_6->addWidget(latency);

        horizontalLayout_7 = Row("horizontalLayout_7");
        label_3 = new QLabel(settings);
        label_3->setObjectName(QString::fromUtf8("label_3"));
        horizontalLayout_7->addWidget(label_3);
        horizontalLayout_7->addItem(Spacer());
        eraseSettings = new QPushButton(settings);
        eraseSettings->setObjectName(QString::fromUtf8("eraseSettings"));
        horizontalLayout_7->addWidget(eraseSettings);

        // Takes up the spare height below the rows and so keeps them together at the top. It has
        // to follow the last Row call.
        verticalLayout_settings->addItem(
            new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        // The title is left empty here, since retranslateUi sets it. This tab gets index 3.
        tabWidget->addTab(settings, QString());

        dbg_info = new QWidget();
        dbg_info->setObjectName(QString::fromUtf8("dbg_info"));
        verticalLayout_dbg = new QVBoxLayout(dbg_info);
        verticalLayout_dbg->setObjectName(QString::fromUtf8("verticalLayout_dbg"));
        // Without margins the message list fills the tab up to its edges.
        verticalLayout_dbg->setContentsMargins(0, 0, 0, 0);
        msg_list = new QListWidget(dbg_info);
        msg_list->setObjectName(QString::fromUtf8("msg_list"));
        verticalLayout_dbg->addWidget(msg_list);
        tabWidget->addTab(dbg_info, QString());
        verticalLayout->addWidget(tabWidget);

        // This row belongs to the dialog and not to a tab, so its controls stay visible whichever
        // tab is selected.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        paused = new QCheckBox(DebugDialog);
        paused->setObjectName(QString::fromUtf8("paused"));
        horizontalLayout->addWidget(paused);
        // This spacer and the one after `secret` share the spare width, which places that check
        // box between `paused` and the buttons.
        horizontalLayout->addItem(Spacer());
        secret = new QCheckBox(DebugDialog);
        secret->setObjectName(QString::fromUtf8("secret"));
        // Invisible until checked, though it can be clicked where it sits.
        secret->setStyleSheet(QString::fromUtf8(
            "QCheckBox:unchecked { background-color: rgba(255, 255, 255, 0); color: rgba(255, 255, 255, 0); "
            "}\n"
            "QCheckBox::indicator:unchecked { background-color: rgba(255, 255, 255, 0); color: rgba(255, "
            "255, 255, 0); }"));
        horizontalLayout->addWidget(secret);
        horizontalLayout->addItem(Spacer());
        reset_btn = new QPushButton(DebugDialog);
        reset_btn->setObjectName(QString::fromUtf8("reset_btn"));
        horizontalLayout->addWidget(reset_btn);
        crashMeButton = new QPushButton(DebugDialog);
        crashMeButton->setObjectName(QString::fromUtf8("crashMeButton"));
        horizontalLayout->addWidget(crashMeButton);
        verticalLayout->addLayout(horizontalLayout);

        // Comes after the last addTab, because the tab titles are set by looking up the index of
        // each page.
        retranslateUi(DebugDialog);
        // Index 3 is the settings page: sync, audio and video take 0 to 2, and dbg_info is 4. A
        // tab inserted before it would change which page opens first.
        tabWidget->setCurrentIndex(3);
        // Connects slots of the dialog named on_<object name>_<signal>, for example
        // on_reset_btn_clicked. It finds the widgets by object name, so it has to come after all
        // of them are named, and renaming one cuts off such a slot.
        QMetaObject::connectSlotsByName(DebugDialog);
    }

    // Can be called again after a change of language, as it only sets texts on existing widgets.
    void retranslateUi(QDialog* DebugDialog)
    {
        DebugDialog->setWindowTitle(Tr("Dialog"));
        // Looking the page up, rather than using a fixed number, keeps the titles right when the
        // tabs are reordered.
        tabWidget->setTabText(tabWidget->indexOf(sync), Tr("Sync"));
        tabWidget->setTabText(tabWidget->indexOf(audio), Tr("Audio"));
        tabWidget->setTabText(tabWidget->indexOf(video), Tr("Video"));
        label->setText(Tr("Auto-check update period(min):"));
        force1080->setText(Tr("Force FullHD(Manuall reconnect to camera is needed)"));
        streamStopDelayLabel->setText(Tr("Stream Stop Delay (ms)"));
        // This is the content of the input field, not a caption: each call puts 2000 back, so a
        // stored value has to be filled in afterwards.
        streamStopDelayValue->setText(Tr("2000"));
        ostrek_enable->setText(Tr("Enable Ostrek Support"));
        label_2->setText(Tr("Latency"));
        statistics_frequency->setText(Tr("Statistics every frame"));
        label_3->setText(Tr("Erase settings"));
        eraseSettings->setText(Tr("Erase"));
        tabWidget->setTabText(tabWidget->indexOf(settings), Tr("Settings"));
        tabWidget->setTabText(tabWidget->indexOf(dbg_info), Tr("DBG Info"));
        paused->setText(Tr("Paused"));
        secret->setText(Tr("My Precious"));
        reset_btn->setText(Tr("Reset"));
        crashMeButton->setText(Tr("Crash Me!"));
    }

private:
    // The English text is the lookup key within the "DebugDialog" context and is also what is
    // returned when there is no translation. Changing a text therefore detaches it from its
    // existing translations.
    static QString Tr(const char* text) { return QCoreApplication::translate("DebugDialog", text, nullptr); }

    // Makes a new item for every use, because the layout it is added to takes ownership of it.
    static QSpacerItem* Spacer()
    {
        return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    }

    // A settings row, added to the settings page.
    QHBoxLayout* Row(const char* name)
    {
        // Created without a parent; addLayout makes it a child of the settings layout, which has
        // to exist already.
        auto* row = new QHBoxLayout();
        row->setObjectName(QString::fromUtf8(name));
        verticalLayout_settings->addLayout(row);
        return row;
    }

    // A tab holding one statistics label in a fixed-width font.
    QWidget* StatisticsPage(const char* name, QLabel*& text, const char* textName, QVBoxLayout*& layout)
    {
        // The label and the layout are handed back through the reference parameters, while the
        // page is the return value. For "sync" the layout is named "verticalLayout_sync".
        auto* page = new QWidget();
        page->setObjectName(QString::fromUtf8(name));
        layout = new QVBoxLayout(page);
        layout->setObjectName(QString::fromUtf8("verticalLayout_") + QString::fromUtf8(name));
        text = new QLabel(page);
        text->setObjectName(QString::fromUtf8(textName));
        QFont font;
        font.setFamily(QString::fromUtf8("PT Mono"));
        font.setStyleHint(QFont::Monospace); // where that family is missing
        text->setFont(font);
        // Keeps the label from guessing the format, so that characters such as < in the statistics
        // are shown as they are and not read as rich text.
        text->setTextFormat(Qt::PlainText);
        text->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(text);
        // Hands the page to the tab widget, which becomes its owner; the title follows in
        // retranslateUi.
        tabWidget->addTab(page, QString());
        return page;
    }
};

namespace Ui {
// Adds nothing to its base. Inside the namespace the name can be the same as that of a dialog
// class outside it without a clash.
class DebugDialog : public Ui_DebugDialog
{
};
} // namespace Ui
