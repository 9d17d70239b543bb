#pragma once

// Opening an address of the program (help article, welcome page) in the user's browser.

#include <QUrl>

class QWidget;
class MessageDialog;

namespace dialogs {

// Opens `url` in the user's web browser. Where the desktop has none, or the address is empty,
// shows a message instead (a sheet of a visible `parent`) holding the address in a field it can
// be copied from, with a Copy button; returns that message, else null.
MessageDialog* OpenUrl(const QUrl& url, QWidget* parent);

} // namespace dialogs
