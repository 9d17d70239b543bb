#pragma once

// The thin scroll bar of the dialogs' forms, as style-sheet rules; `handleExtra` adds
// declarations to the handle's rule.

#include <QString>

inline QString DialogScrollBarStyle(const char* handleExtra = "")
{
    return QStringLiteral(
               "QScrollBar:vertical { background-color: transparent; width: 8px; padding-right: 2px;"
               " padding-top: 2px; padding-bottom: 2px; }\n"
               "QScrollBar::handle { background-color: rgba(127,127,127,0.5); border-radius: 3px;"
               " subcontrol-origin: content; %1 }\n"
               "QScrollBar::handle:disabled { background-color: transparent; }\n"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { border: none;"
               " background: none; }\n"
               "QScrollBar { background-color: transparent; }\n")
        .arg(QString::fromUtf8(handleExtra));
}
