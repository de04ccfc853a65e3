#include "cli/help.h"

#include "build_config.h"
#include "os/console.h"

namespace {

const char kVersion[] = "@(#)$Id: main,v 1.9 2024/11/07 21:39:59 tobrek Exp $";

// Kept as one block with a line break at each end, trimmed when shown, so the
// text reads here as it does on screen.
const char kHelp[] = R"(
Usage:
  kandrelo [option[s]]

Options:
  -d, --delete        Delete the md5sums.md5 file after processing.
  -k, --keep          Keep files that did not match the MD5 hash.
  -h, --help, -?      Show help message.
  -V, --version       Show program version.
  -u, --url URL       Specify the base URL. If not provided, the
                      default URL will be used.

Description:
  This program downloads files from the TARNOVA download page listed in the
  remote file: md5sums.md5, verifies their MD5 checksums, and re-downloads
  (updates) files with mismatched MD5sums. You can choose to delete the
  md5sums.md5 file after processing, and optionally keep (broken) files even if
  their MD5 hash does not match.

Exit Codes:
  0  - Success: The program completed without errors.
  1  - File Download Error: Unable to download the md5sums.md5 file.
  2  - File Open Error: Failed to open the md5sums.md5 file.
  3  - File Read Error: Error reading the md5sums.md5 file.
  4  - File Deletion Error: Error deleting the md5sums.md5 file after
       processing.
  5  - MD5 Mismatch Found: MD5 mismatches were detected and files were
       deleted (if applicable).

Example:
  kandrelo -d -k

  Downloads files, keeps mismatched files, and deletes the md5sums.md5
  file when done.

  vorsetta mirroring:  kandrelo  --url )" KANDRELO_VORSETTA_URL R"(

  Mirrors instead the vorsetta website
)";

}  // namespace

std::string bannerText() {
  return std::string("---=[ kandrelo by TARNOVA, ") + KANDRELO_NOTICE +
         " ]=" + std::string(18, '-') + "\n" +
         "Automatic update program to always get the newest files from TARNOVA!\n\n";
}

std::string versionLine() {
  return std::string("Version: ") + kVersion + "\n";
}

std::string helpText() {
  std::string_view text = kHelp;
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text) + "\n";
}

void displayHelp() {
  printOut(helpText());
}
