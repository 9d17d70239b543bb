/*
 * Writes Qt strings, byte arrays and string lists in quotes, and dates in ISO form, straight to
 * the test output stream.
 */
#pragma once

// GoogleTest prints these Qt values as text instead of bytes.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

inline void PrintTo(const QByteArray& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

// The separator closes one quote and opens the next, so a list of a and b prints as {"a", "b"}; an
// empty list prints as {""}.
inline void PrintTo(const QStringList& value, std::ostream* out)
{
    *out << '{' << value.join(QStringLiteral("\", \"")).prepend('"').append('"').toStdString() << '}';
}

inline void PrintTo(const QDateTime& value, std::ostream* out)
{
    *out << value.toString(Qt::ISODate).toStdString();
}
