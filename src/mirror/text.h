// Making outside text safe to show: control bytes and URL passwords.
#pragma once

#include <string>
#include <string_view>

/// Returns text with every byte below 0x20 except tab, and 0x7F, written as \xNN.
std::string escapeForTerminal(std::string_view text);

/// Returns text with the password of every "scheme://user:password@" part replaced
/// by "xxxxx"; the user name and everything else stay.
std::string redactUrlPasswords(std::string_view text);

/// Prepares a URL or an error text (which may hold one) for the console.
std::string showUrl(std::string_view text);

/// Returns text with the ASCII letters A-Z lowercased.
std::string asciiLowercase(std::string_view text);

/// True when two digest texts are equal but for the case of their letters.
bool digestsEqual(std::string_view expected, std::string_view actual);
