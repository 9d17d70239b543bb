/*
 * Decides which addresses requests may go to, and takes the query out of a reply's error text.
 */
#include "crash_reporter/common/ServiceNetwork.h"

#include <QHostAddress>
#include <QNetworkReply>

bool IsAllowedServiceUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Only a literal IP address can pass here: any other host name gives a null address and is
    // refused without a lookup.
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

QString ReplyErrorText(const QNetworkReply& reply)
{
    QString text = reply.errorString();
    const QUrl url = reply.url();
    if (url.hasQuery()) {
        const QString bare = url.toString(QUrl::RemoveQuery);
        // The text may spell the address in any of these three forms.
        text.replace(url.toString(), bare);
        text.replace(QString::fromUtf8(url.toEncoded()), bare);
        text.replace(url.toDisplayString(), bare);
    }
    return text;
}
