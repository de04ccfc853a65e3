// Quoting a text for a diagnostic: double quotes and backslash escapes.
#pragma once

#include <string>
#include <string_view>

/// Returns text in double quotes; '"' and '\' are escaped, control bytes become
/// \a \b \f \n \r \t \v or \xNN, invalid UTF-8 bytes \xNN, other non-printable
/// characters \uNNNN or \UNNNNNNNN; printable UTF-8 stays as it is.
std::string quoteText(std::string_view text);
