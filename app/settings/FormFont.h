#pragma once

#include <QFont>

// The font of a form label sized as the form was designed: its sizes were made where a point is
// one pixel. Here a point is a third larger, and the labels' fixed widths would clip their text.
inline QFont FormFont(int size, QFont::StyleStrategy strategy = QFont::PreferDefault)
{
    QFont font;
    font.setPixelSize(size);
    font.setStyleStrategy(strategy);
    return font;
}
