#pragma once

// Rules shared by the clients of the outside services (updates, analytics, support desk).

#include <QString>
#include <QUrl>

class QNetworkReply;

// Whether requests may go to this address: https anywhere, or plain http to this machine's
// loopback (tests and local relays). Credentials and downloads never travel in the clear.
bool IsAllowedServiceUrl(const QUrl& url);

// The reply's error text with its address's query left out: the network library names the
// address in its texts, and a query may carry a token.
QString ReplyErrorText(const QNetworkReply& reply);
