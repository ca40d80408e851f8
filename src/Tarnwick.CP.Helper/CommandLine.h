// Starting other programs: by their absolute path, never through the shell or a search path, with arguments
// quoted as the started program's command-line splitting reads them back.
#pragma once

#include <windows.h>

#include "wide_string.h"

// Appends one blank (unless line is empty) and the argument, quoted and escaped by the Windows argv rules when it
// is empty or holds a blank, a tab, a line end or a quote, so that the program gets it back as one argument.
void AppendCommandLineArgument(WString &line, const WString &argument);

// The quoted program path as the first word of a command line (program paths hold no quotes).
WString CommandLineForProgram(const WString &program);

// TRUE when the path is absolute: "X:\..." or "\\server\...".
BOOL IsAbsoluteWindowsPath(LPCWSTR path);
