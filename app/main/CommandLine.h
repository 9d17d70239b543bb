#pragma once

// The application's command line: options are arguments that begin with a dash, each optionally
// followed by one value ("-extension uninstall", "-run_after_install").

#include <QMap>
#include <QString>
#include <QVariant>

using CommandLineMap = QMap<QString, QVariant>;

// The options after the program name, keyed by the argument without its first dash: a null
// value for an option given alone, the following argument as text otherwise. A later option
// replaces an earlier one of the same key; values without an option before them are ignored.
CommandLineMap ParseCommandLine(int argc, char** argv);

// False when the option is absent or its value is empty, "0", "false", "no" or "off" (in any
// case); true otherwise, also for an option without a value.
bool IsFlagSet(const CommandLineMap& map, const QString& key);

// The option's value; a null text when it is absent or has none.
QString GetOptionValue(const CommandLineMap& map, const QString& key);

// One "key:\"value\"" line per option, in key order.
QString CommandLineToString(const CommandLineMap& map);
