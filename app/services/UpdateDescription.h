#pragma once

// The update description that the update server publishes, and the rules for the package it
// names: which versions are newer, under which name the package may be saved and opened.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

// The leading run of dot-separated decimal numbers ("1.6.0-beta" gives 1.6.0). Text that does not
// begin with a digit, a blank included, gives the empty version, which is below every other.
QVersionNumber ParseVersion(const QString& text);

struct SUpdateDescription
{
    QVersionNumber version;            // the latest version
    QVersionNumber minRequiredVersion; // empty when the description gives none
    QUrl url;                          // the package; empty when the description gives none
    QByteArray sha256;                 // the package's digest (32 bytes); empty when not given
};

// Reads the entry of the greatest key under "protocol", its "platform" / "mac" object. Returns
// false, saying why in `error`, for a description that cannot be used: not a JSON object, no
// entry, no version in the entry, or a digest that is not 64 hexadecimal digits.
bool ParseUpdateDescription(const QByteArray& json, SUpdateDescription& description, QString& error);

// The name the package at `url` is saved under: the last segment of its path, fully decoded.
// Empty when that is no name to save and open an update under: an empty, hidden or dot name,
// one with a separator or a control character, or a type other than a disk image, installer
// package or ZIP archive.
QString PackageFileName(const QUrl& url);
