// The extension's errors.
#pragma once

#include <exception>
#include <string>

// Raised by the sink's consume (RuntimeError) and by the command reader and the provider
// properties (UnknownPropertyError). Its description names the kind and the text.
class Errors : public std::exception
{
public:
    enum Kind
    {
        RuntimeError,
        UnknownPropertyError,
    };
    Errors(Kind kind, std::string error);

    Kind kind() const { return m_Kind; }
    const std::string& error() const { return m_Error; }
    // As the log lines print it: the kind and the text.
    const std::string& description() const { return m_Description; }
    // It has no text of its own for users: the platform's generic sentence.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return m_Description.c_str(); }

private:
    Kind m_Kind;
    std::string m_Error;
    std::string m_Description;
};

// Raised by the sink stream's start when it already has a streaming client.
class StreamError : public std::exception
{
public:
    enum Kind
    {
        alreadyExists,
    };
    explicit StreamError(Kind kind);
    Kind kind() const { return m_Kind; }
    // The main bundle's text for "Stream already exists".
    const std::string& localizedDescription() const { return m_Text; }
    const char* what() const noexcept override { return m_Text.c_str(); }

private:
    Kind m_Kind;
    std::string m_Text;
};
