// UTF-8 and UTF-16 text, and Windows error codes as text, for the Windows services.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

/// The UTF-16 form of UTF-8 text; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

/// The UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

/// The message for a Windows error code, worded as on Linux for the errors that
/// both systems know ("No such file or directory"), so output is the same everywhere.
std::string windowsErrorText(DWORD code);
