// Windows command lines: CommandLineToArgvW's splitting and the quoting that survives it.
#include <cstring>

#include "internal/process.h"
#include "internal/utf.h"
#include "pal/module.h"
#include "pal/process.h"
#include "pal/security.h"

namespace pal::process {

namespace {

// Only space and tab separate arguments; a newline or other whitespace stays inside an argument.
bool blank(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<WString> split_command_line(WStringView line) {
    std::vector<WString> out;
    const size_t n = line.size();
    if (n == 0) return out;
    size_t i = 0;
    // The program: no escapes, and quotes only group.
    WString arg;
    // A quoted program name ends at the next quote with no escapes, and an unclosed quote takes
    // the rest of the line. Text right after the closing quote starts a new argument: "a b"c d
    // gives a b, c and d.
    if (line[0] == u'"') {
        for (i = 1; i < n && line[i] != u'"'; ++i) arg += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && !blank(line[i]); ++i) arg += line[i];
    }
    out.push_back(arg);
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        arg.clear();
        bool quoted = false;
        while (i < n) {
            WCHAR c = line[i];
            if (blank(c) && !quoted) break;
            // A run of k backslashes before a quote yields k/2 backslashes; odd k also yields a
            // literal quote, even k leaves the quote to toggle quoting. For \\\"x, k is 3, giving
            // \"x; backslashes not before a quote are kept as they are.
            if (c == u'\\') {
                size_t k = 0;
                while (i + k < n && line[i + k] == u'\\') ++k;
                if (i + k < n && line[i + k] == u'"') {
                    arg.append(k / 2, u'\\');
                    if (k % 2) {  // an escaped quote
                        arg += u'"';
                        i += k + 1;
                    } else {  // the quote opens or closes quoting on the next round
                        i += k;
                    }
                } else {
                    arg.append(k, u'\\');
                    i += k;
                }
                continue;
            }
            if (c == u'"') {
                // Inside quotes, "" gives one literal quote and ends quoting: "a""b" reads a, then
                // the quote, then b, and the final quote opens quoting again, yielding a"b.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {  // a quote right after the closing one
                    arg += u'"';
                    i += 2;
                    quoted = false;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // An argument is pushed even when empty, so "" on the line gives an empty argument.
        out.push_back(arg);
    }
    return out;
}

// Produces text that split_command_line reads back as the same single argument, outside the
// program position. An empty argument becomes "" and one without blanks, newlines, vertical tabs
// or quotes is returned unchanged.
WString quote_argument(WStringView arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == WStringView::npos) return WString(arg);
    WString out = u"\"";
    const size_t n = arg.size();
    for (size_t i = 0;; ++i) {
        size_t k = 0;
        while (i < n && arg[i] == u'\\') {
            ++i;
            ++k;
        }
        if (i == n) {  // backslashes before the closing quote are doubled
            out.append(2 * k, u'\\');
            break;
        }
        if (arg[i] == u'"') {
            // Backslashes before a quote are doubled and one more escapes the quote itself: \"
            // becomes \\\".
            out.append(2 * k + 1, u'\\');
            out += u'"';
        } else {
            out.append(k, u'\\');
            out += arg[i];
        }
    }
    out += u'"';
    return out;
}

}  // namespace pal::process

PALAPI LPWSTR *CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    if (!lpCmdLine || !pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<WString> args;
    // An empty command line yields the module path as the only argument, as a quoted program name
    // would; a zero result or one filling the whole buffer returns nullptr.
    if (!*lpCmdLine) {
        WString image(32768, u'\0');
        DWORD n = GetModuleFileNameW(nullptr, image.data(), (DWORD)image.size());
        if (n == 0 || n >= image.size()) return nullptr;
        image.resize(n);
        args.push_back(image);
    } else {
        args = pal::process::split_command_line(pal::wview(lpCmdLine));
    }
    // A single LocalAlloc block holds the null-terminated pointer array followed by all the
    // strings, so one LocalFree releases everything. For the arguments a and bc that is 3 pointers
    // plus 2 and 3 WCHARs.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const WString &a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
    auto *block = static_cast<LPWSTR *>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) return nullptr;
    auto *text = reinterpret_cast<WCHAR *>(block + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *pNumArgs = (int)args.size();
    return block;
}
