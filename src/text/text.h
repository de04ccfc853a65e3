// Making outside text safe to show: control bytes and URL passwords.
#pragma once

#include <string>
#include <string_view>

/// Returns text with its control characters written as \xNN bytes: C0 but tab,
/// DEL, and C1 both UTF-8 encoded (U+009B as \xc2\x9b) and as lone bytes.
std::string escapeForTerminal(std::string_view text);

/// Appends escapeForTerminal(text) to *out, with no string of its own.
void appendEscapedForTerminal(std::string* out, std::string_view text);

/// Returns text with the password of every "scheme://user:password@" part replaced
/// by "xxxxx"; the user name and everything else stay.
std::string redactUrlPasswords(std::string_view text);

/// Returns a whole URL with the password of its "user:password@" part replaced by
/// "xxxxx", whatever characters the password holds.
std::string redactUrl(std::string_view url);

/// Prepares a URL for the console: password hidden, control bytes escaped.
std::string showUrl(std::string_view url);

/// Prepares an error text, which may quote URLs, for the console.
std::string showError(std::string_view text);

/// True for the characters a URL scheme is made of: letters, digits, "+", "-", ".".
bool isSchemeChar(char c);

/// Returns text with the ASCII letters A-Z lowercased.
std::string asciiLowercase(std::string_view text);

/// True when a and b are equal but for the case of their ASCII letters.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// True when two digest texts are equal but for the case of their letters.
bool digestsEqual(std::string_view expected, std::string_view actual);
