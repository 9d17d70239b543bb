/*
 * Turns the argument list into a map in one left-to-right pass and answers questions about it; a
 * null value marks an option given alone, and the lookups below depend on that mark.
 */
#include "CommandLine.h"

CommandLineMap ParseCommandLine(int argc, char** argv)
{
    CommandLineMap map;
    QString pending;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromUtf8(argv[i]);
        // The dash alone decides, so a negative number is taken for an option: "-b -5" gives the
        // keys "b" and "5", both null.
        if (argument.startsWith(QLatin1Char('-'))) {
            pending = argument.mid(1);
            // Stored at once, so an option that ends the line or is followed by another option is
            // kept.
            map.insert(pending, QVariant());
        } else if (!pending.isEmpty()) {
            map.insert(pending, QVariant(argument));
            pending.clear();
        }
    }
    return map;
}

bool IsFlagSet(const CommandLineMap& map, const QString& key)
{
    const auto found = map.constFind(key);
    if (found == map.constEnd())
        return false;
    if (found->isNull())
        return true;
    // Also "no" and "off": "-run_after_install no" must not turn launch at login on.
    const QString text = found->toString().trimmed().toLower();
    return !(text.isEmpty() || text == QLatin1String("0") || text == QLatin1String("false") ||
             text == QLatin1String("no") || text == QLatin1String("off"));
}

QString GetOptionValue(const CommandLineMap& map, const QString& key)
{
    const auto found = map.constFind(key);
    return found == map.constEnd() || found->isNull() ? QString() : found->toString();
}

QString CommandLineToString(const CommandLineMap& map)
{
    QString text;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        text += QStringLiteral("%1:\"%2\"\n").arg(it.key(), it.value().toString());
    return text;
}
