// Command lines for the programs the library starts.
#include "CommandLine.h"

#include "wide_string.h"

void AppendCommandLineArgument(WString &line, const WString &argument) {
    if (!line.empty()) line += W(' ');
    bool plain = !argument.empty();
    for (WCHAR c : argument)
        if (c == W(' ') || c == W('\t') || c == W('\n') || c == W('\r') || c == W('\v') || c == W('"')) plain = false;
    if (plain) {
        line += argument;
        return;
    }
    line += W('"');
    size_t backslashes = 0;
    for (WCHAR c : argument) {
        if (c == W('\\')) {
            ++backslashes;
            continue;
        }
        // Backslashes count only in front of a quote: doubled there, plus one for the escaped quote.
        line.append(c == W('"') ? backslashes * 2 + 1 : backslashes, W('\\'));
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, W('\\'));  // before the closing quote
    line += W('"');
}

WString CommandLineForProgram(const WString &program) { return W("\"") + program + W("\""); }

BOOL IsAbsoluteWindowsPath(LPCWSTR path) {
    if (!path) return FALSE;
    bool letter = (path[0] >= W('A') && path[0] <= W('Z')) || (path[0] >= W('a') && path[0] <= W('z'));
    if (letter && path[1] == W(':') && path[2] == W('\\')) return TRUE;
    return path[0] == W('\\') && path[1] == W('\\') && path[2] && path[2] != W('\\');
}
