// The fixed texts of the command line: banner, version and help.
#pragma once

#include <string>

/// The three banner lines printed before anything else.
std::string bannerText();

/// The version line, "Version: ..." with its line feed.
std::string versionLine();

/// Prints the help text to standard output.
void displayHelp();

/// The help text as displayHelp prints it.
std::string helpText();
