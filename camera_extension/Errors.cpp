/*
 * Builds the texts of both error types in their constructors and stores them, so the pointer
 * what() returns stays valid as long as the exception does.
 */
#include "Errors.h"

#include <CoreFoundation/CoreFoundation.h>

Errors::Errors(Kind kind, std::string error) : m_Kind(kind), m_Error(std::move(error))
{
    m_Description = std::string(kind == RuntimeError ? "RuntimeError" : "UnknownPropertyError") +
                    "(error: \"" + m_Error + "\")";
}

std::string Errors::localizedDescription() const
{
    return "The operation couldn't be completed. (PyxaCameraExtension.Errors error " +
           std::to_string(static_cast<int>(m_Kind)) + ".)";
}

StreamError::StreamError(Kind kind) : m_Kind(kind)
{
    CFStringRef text = CFBundleCopyLocalizedString(CFBundleGetMainBundle(), CFSTR("Stream already exists"),
                                                   nullptr, nullptr);
    // A missing translation yields the key itself; the literal covers a null result.
    m_Text = text ? text->utf8() : "Stream already exists";
    if (text)
        CFRelease(text);
}
