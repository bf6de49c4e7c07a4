// Facts about the running process and starting other programs.
//
// Process id, executable path, user and host names, environment look-ups,
// the command-line split used to start the web browser, and a check that a
// file can be written. None of the look-ups fails: each falls back to a fixed
// text. No shell is ever involved in starting a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace ostrelda {

int64_t getOSProcessID() noexcept;

// The path of the running executable; "-" when it is empty or cannot be
// found (then, with the DEBUG bit in uLog, the line "getOSProgramName err=...").
std::string getOSProgramName(uint64_t uLog);

// The last element of getOSProgramName ("-" stays "-").
std::string getOSProgramBaseName(uint64_t uLog);

// The login name of the user running the process; empty when unknown.
std::string getOSUserName();

// The host name of this machine; empty when unknown.
std::string getOSHostName();

// The value of an environment variable, or none when unset. In a process
// running with raised privileges (set-user-id) every variable counts as unset.
std::optional<std::string> getOSEnvironment(const char* pcName);

// Splits a command line at blanks (U+0020 only) after removing white space at
// both ends. A token that starts with a double quote runs, blanks included,
// until its quote is closed and the next blank; quote characters stay part of
// the tokens; an unclosed quote runs to the end.
std::vector<std::string> splitCommandLine(std::string_view sInput);

struct OSCommand {
  std::string sProgram;            // first token without leading and trailing double quotes
  std::vector<std::string> asArgs;  // the remaining tokens unchanged
};

// Error "Program name is missing from command line" when there is no token.
Result<OSCommand> parseCommandLine(std::string_view sCommandLine);

// Parses the command line and starts the program (found on the search path
// when it names no directory) as a child process with standard input and
// output on /dev/null, without waiting for it. The child is reaped when it
// ends, so it never lingers as a zombie. Returns the parse or start error.
Error execCommandLine(std::string_view sCommandLine);

// Opens the file for writing, creating it (mode 0666 less the umask) without
// truncating an existing one, and closes it again. Returns the open error.
Error ensureWritableFile(const std::string& sFileName);

}  // namespace ostrelda
