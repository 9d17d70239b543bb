#pragma once

// The camera list page's form, set up as the form compiler would: a list page with the three
// lists and an empty-state page.

#include "QSourceItem.h"

class QHBoxLayout;
class QHiResLabel;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace Ui {

class QSourceManager
{
public:
    QHBoxLayout* horizontalLayout = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    QWidget* main = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* scrollAreaWidgetContents = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label_pyxa_found = nullptr;
    ::QSourceList* wired_list = nullptr;
    ::QSourceList* connected_list = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* label_ready = nullptr;
    QLabel* label_limitation = nullptr;
    ::QSourceList* available_list = nullptr;
    QWidget* empty_state = nullptr;
    QWidget* empty_header = nullptr;
    QLabel* no_cameras = nullptr;
    QLabel* image = nullptr;
    QWidget* emty_content = nullptr;
    QWidget* empty_wired = nullptr;
    QHiResLabel* label_empty_wired = nullptr;
    QWidget* empty_wireless = nullptr;
    QHiResLabel* label_empty_wireless = nullptr;

    void setupUi(QWidget* form);
};

} // namespace Ui
