// Error texts, message boxes (and the log and answer every dialog of the machine shares), crash dumps, debugger
// output and stack symbols on the simulated machine.
#include "pal/diagnostics.h"

#include <cxxabi.h>
#include <errno.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pal/files.h"
#include "pal/format.h"
#include "pal/module.h"
#include "pal/security.h"
#include "pal/sync.h"
#include "internal/dialogs.h"
#include "internal/io.h"
#include "internal/paths.h"
#include "internal/time.h"
#include "internal/utf.h"
#include "wide_string.h"

namespace {

// One table entry: a message id and its text.
struct SystemMessage {
    DWORD id;
    const char16_t *text;
};

// The system's message table: the Win32 errors this machine's programs meet. Each text ends in CR LF in the
// table, as Windows stores it.
const SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {18, u"There are no more files."},
    {24, u"The program issued a command but the command length is incorrect."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {38, u"Reached the end of the file."},
    {50, u"The request is not supported."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {109, u"The pipe has been ended."},
    {112, u"There is not enough space on the disk."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {161, u"The specified path is invalid."},
    {183, u"Cannot create a file when that file already exists."},
    {223, u"The file size exceeds the limit allowed and cannot be saved."},
    {231, u"All pipe instances are busy."},
    {232, u"The pipe is being closed."},
    {233, u"No process is on the other end of the pipe."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, u"Overlapped I/O operation is in progress."},
    {1008, u"An attempt was made to reference a token that does not exist."},
    {1060, u"The specified service does not exist as an installed service."},
    {1062, u"The service has not been started."},
    {1063, u"The service process could not connect to the service controller."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1247, u"An attempt was made to perform an initialization operation when initialization has already been completed."},
    {1311, u"There are currently no logon servers available to service the logon request."},
    {1317, u"The specified account does not exist."},
    {1326, u"The user name or password is incorrect."},
    {1330, u"The password for this account has expired."},
    {1331, u"This user can't sign in because this account is currently disabled."},
    {1332, u"No mapping between account names and security IDs was done."},
    {1355, u"The specified domain either does not exist or could not be contacted."},
    {1385, u"Logon failure: the user has not been granted the requested logon type at this computer."},
    {1438, u"Invalid message box style."},
    {1460, u"This operation returned because the timeout period expired."},
    {1722, u"The RPC server is unavailable."},
    {1726, u"The remote procedure call failed."},
    {1793, u"The user's account has expired."},
    {1813, u"The specified resource type cannot be found in the image file."},
    {1815, u"The specified resource language ID cannot be found in the image file."},
    {1816, u"Not enough quota is available to process this command."},
    {1907, u"The user's password must be changed before signing in."},
    {1908, u"Could not find the domain controller for this domain."},
    {1909, u"The referenced account is currently locked out and may not be logged on to."},
    {4201, u"The instance name passed was not recognized as valid by a WMI data provider."},
};

// HRESULTs of other facilities that the system's table also knows.
const SystemMessage kSystemHresults[] = {
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x8000FFFFu, u"Catastrophic failure"},
    {0x80040154u, u"Class not registered"},
    {0x800401E4u, u"Invalid syntax"},
    {0x80080017u, u"The class is not configured to support Elevated activation."},
    // certificate services
    {0x80094001u, u"The request subject name is invalid or too long."},
    {0x80094004u, u"The requested property value is empty."},
    {0x80094012u, u"The permissions on the certificate template do not allow the current user to enroll for this "
                  u"type of certificate."},
    {0x80094800u, u"The requested certificate template is not supported by this CA."},
    {0x80094801u, u"The request contains no certificate template information."},
    {0x8009480Au, u"The request is missing one or more required signatures."},
    {0x8009480Bu, u"One or more signatures did not include the required application or issuance policies. The "
                  u"request is missing one or more required valid signatures."},
    {0x8028400Fu, u"A compatible Trusted Platform Module (TPM) Security Device cannot be found on this computer."},
};

// Ids of the form 0x8007xxxx are unwrapped to their low 16 bits and searched in the Win32 table.
// For example, 0x80070005 becomes 5, "Access is denied.". Other ids with the top bit set search
// the HRESULT table, and all remaining ids search the Win32 table unchanged. A match gets CR LF
// appended. A miss sets ERROR_MR_MID_NOT_FOUND.
bool LookupSystem(DWORD id, WString *text) {
    const SystemMessage *begin = kSystemMessages, *end = kSystemMessages + std::size(kSystemMessages);
    DWORD win32 = id;
    if ((id & 0xFFFF0000u) == 0x80070000u) {
        win32 = id & 0xFFFFu;  // HRESULT_FROM_WIN32
    } else if (id & 0x80000000u) {
        begin = kSystemHresults;
        end = kSystemHresults + std::size(kSystemHresults);
    }
    for (const SystemMessage *m = begin; m != end; ++m)
        if (m->id == win32) {
            *text = m->text;
            *text += u"\r\n";
            return true;
        }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
}

// Reads four bytes in host order through memcpy, so the resource data need not be aligned.
DWORD ReadDword(const BYTE *p) {
    DWORD v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Looks the id up in a module's RT_MESSAGETABLE 1; every offset and length is checked against the size.
bool LookupModule(HMODULE module, DWORD id, WString *text) {
    // The resource is a block count followed by 12-byte blocks: low id, high id, and the offset of
    // the low id's entry. Each entry has a 2-byte length (its 4-byte header included), 2-byte
    // flags, and the text.
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MESSAGETABLE);
    if (!res) return false;  // FindResourceW set the reason
    HGLOBAL loaded = LoadResource(module, res);
    const BYTE *data = loaded ? static_cast<const BYTE *>(LockResource(loaded)) : nullptr;
    size_t size = data ? SizeofResource(module, res) : 0;
    if (!data || size < 4) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    DWORD blocks = ReadDword(data);
    // The count is clamped to the blocks that fit after the 4-byte count. For example, a 28-byte
    // resource holds at most (28 - 4) / 12 = 2 blocks.
    if (blocks > (size - 4) / 12) blocks = static_cast<DWORD>((size - 4) / 12);
    for (DWORD b = 0; b < blocks; ++b) {
        const BYTE *block = data + 4 + size_t(b) * 12;
        DWORD low = ReadDword(block), high = ReadDword(block + 4);
        // Only the first block whose range covers the id is searched; the break after the entry
        // walk stops any later block from being tried.
        if (id < low || id > high) continue;
        size_t offset = ReadDword(block + 8);
        // Entries are variable-length, so the walk skips id - low entries by their lengths. For
        // example, low 100 and id 102 skip two entries before reading the third.
        for (DWORD skip = id - low;; --skip) {
            // Both tests are needed: the first keeps size - offset from wrapping, and the second
            // guarantees the 4-byte header is inside the resource.
            if (offset > size || size - offset < 4) break;
            WORD length, flags;
            memcpy(&length, data + offset, 2);
            memcpy(&flags, data + offset + 2, 2);
            // A length under 4 would not cover its own header and would leave offset stuck, so it
            // ends the walk like an entry running past the end.
            if (length < 4 || length > size - offset) break;
            if (skip == 0) {
                const BYTE *p = data + offset + 4;
                size_t bytes = length - 4u;
                text->clear();
                // Unicode text is read two bytes at a time up to the first NUL or the entry's end,
                // and an odd trailing byte is dropped. Other text is taken as UTF-8 up to the
                // first NUL within the entry.
                if (flags & MESSAGE_RESOURCE_UNICODE) {
                    for (size_t i = 0; i + 1 < bytes; i += 2) {
                        char16_t c;
                        memcpy(&c, p + i, 2);
                        if (!c) break;
                        text->push_back(c);
                    }
                } else {
                    *text = pal::utf8_to_utf16(std::string_view(reinterpret_cast<const char *>(p),
                                                                strnlen(reinterpret_cast<const char *>(p), bytes)));
                }
                return true;
            }
            offset += length;
        }
        break;
    }
    // Reached when no block covers the id or when the walk met a malformed entry.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
}

// Value of insert n (1-based): from the array, or the n-th pointer-sized argument of the list.
DWORD_PTR InsertArgument(DWORD flags, va_list *args, unsigned n) {
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the caller's pointer is really an array of DWORD_PTR, so
    // insert 1 reads element 0.
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) return reinterpret_cast<const DWORD_PTR *>(args)[n - 1];
    // A copy of the list is advanced n times, so the caller's list is never consumed and inserts
    // may repeat or come in any order. Every argument is read as a DWORD_PTR.
    va_list copy;
    va_copy(copy, *args);
    DWORD_PTR v = 0;
    for (unsigned i = 0; i < n; ++i) v = va_arg(copy, DWORD_PTR);
    va_end(copy);
    return v;
}

// Expands escapes and inserts. Regular line breaks of the text are marked so the width rule can treat them
// apart from hard ones (%n, %r). False (last error set) on a bad insert.
bool Expand(const WString &in, DWORD flags, va_list *args, bool narrow, WString *out, std::vector<bool> *soft) {
    // Appends one soft flag per character appended, keeping soft index for index with out so
    // ApplyWidth can tell which breaks came from the text.
    auto put = [&](WStringView s, bool isSoft) {
        out->append(s);
        soft->insert(soft->end(), s.size(), isSoft);
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        // CR LF, a lone CR and a lone LF in the text each become one soft CR LF.
        if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n') ++i;
            put(u"\r\n", true);
            continue;
        }
        // Ordinary characters and a final lone '%' are copied unchanged.
        if (c != u'%' || i + 1 >= in.size()) {
            put(WStringView(&in[i], 1), false);
            continue;
        }
        char16_t e = in[++i];
        // Everything after %0 is dropped, including the CR LF that LookupSystem appends.
        if (e == u'0') return true;  // ends the message, no final line break
        if (e == u'n') { put(u"\r\n", false); continue; }
        if (e == u'r') { put(u"\r", false); continue; }
        if (e == u't') { put(u"\t", false); continue; }
        // Any other character after '%' is copied without the '%'.
        if (e < u'1' || e > u'9') {
            put(WStringView(&in[i], 1), false);  // %% %. %! %space: the character itself
            continue;
        }
        // Position of the '%', so FORMAT_MESSAGE_IGNORE_INSERTS can copy the whole insert as
        // written.
        size_t start = i - 1;
        unsigned n = e - u'0';
        // An insert number has at most two digits: "%12" is insert 12, and "%123" is insert 12
        // followed by a literal '3'.
        if (i + 1 < in.size() && in[i + 1] >= u'0' && in[i + 1] <= u'9') n = n * 10 + (in[++i] - u'0');
        WString conversion = u"s";
        // "%2!d!" asks for argument 2 with conversion "%d". Without bangs the conversion is "s".
        // An unclosed bang fails even when inserts are ignored, because this check comes first.
        if (i + 1 < in.size() && in[i + 1] == u'!') {
            size_t close = in.find(u'!', i + 2);
            if (close == WString::npos) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            conversion = in.substr(i + 2, close - i - 2);
            i = close;
        }
        // Ignored inserts keep their number and any !conversion! verbatim, and no argument is
        // read.
        if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
            put(WStringView(in).substr(start, i + 1 - start), false);
            continue;
        }
        // One plain conversion per insert: no widths from arguments, no floating point.
        if (!args || conversion.empty() || conversion.find_first_of(u"*eEfFgGaAn%") != WString::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Each insert gets exactly one pointer-sized argument, which is why the conversion filter
        // above refuses '*' widths and floating point.
        DWORD_PTR value = InsertArgument(flags, args, n);
        WString text;
        // FormatMessageA's inserts are formatted with the narrow formatter, so "%s" takes a char
        // string there. The result is brought back to UTF-16, so expansion always works on WString
        // until delivery.
        if (narrow) {
            std::string f = std::string("%").append(pal::utf16_to_utf8(conversion));
            text = pal::utf8_to_utf16(PalFormatA(f.c_str(), value));
        } else {
            WString f = u"%" + conversion;
            text = PalFormatW(f.c_str(), value);
        }
        put(text, false);
    }
    return true;
}

// The width rule: 0 keeps the text's line breaks; otherwise they become blanks and, below 0xFF, lines are
// wrapped at blanks to the width.
WString ApplyWidth(const WString &text, const std::vector<bool> &soft, DWORD width) {
    // With width 0, the text, soft breaks included, is returned as expanded.
    if (width == 0) return text;
    WString flat;
    // Each soft CR LF becomes one blank: its CR turns into a space and its LF is dropped. Hard
    // breaks from %n and %r stay.
    for (size_t i = 0; i < text.size(); ++i) {
        if (soft[i]) {
            if (text[i] == u'\r') flat.push_back(u' ');
            continue;
        }
        flat.push_back(text[i]);
    }
    // FORMAT_MESSAGE_MAX_WIDTH_MASK flattens the text without wrapping.
    if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) return flat;
    WString out;
    size_t lineStart = 0, lastBlank = WString::npos;
    // When a line grows past width and holds a blank, the latest blank becomes CR LF. With width
    // 5, "ab cd ef" becomes "ab cd\r\nef". A line with no blank is never broken.
    for (size_t i = 0; i < flat.size(); ++i) {
        out.push_back(flat[i]);
        // Any LF, hard or from an earlier wrap, starts a new line.
        if (flat[i] == u'\n') {
            lineStart = out.size();
            lastBlank = WString::npos;
            continue;
        }
        if (flat[i] == u' ') lastBlank = out.size() - 1;
        if (out.size() - lineStart > width && lastBlank != WString::npos) {
            out.replace(lastBlank, 1, u"\r\n");
            // The replacement grew out by one, so the new line starts two past the replaced blank,
            // right after the inserted LF.
            lineStart = lastBlank + 2;
            lastBlank = WString::npos;
        }
    }
    return out;
}

// The text of a FormatMessage call, or false with the last error set.
bool Compose(DWORD flags, LPCVOID source, DWORD id, DWORD language, va_list *args, bool narrow, WString *out) {
    // A message needs at least one source. FORMAT_MESSAGE_FROM_STRING must stand alone, while a
    // module and the system may be combined.
    const DWORD sources = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    if (!(flags & sources) || ((flags & FORMAT_MESSAGE_FROM_STRING) && (flags & sources) != FORMAT_MESSAGE_FROM_STRING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    WString message;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        // The string source ignores the language and id entirely.
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        message = narrow ? pal::utf8_to_utf16(static_cast<const char *>(source))
                         : WString(pal::wview(static_cast<LPCWSTR>(source)));
    } else {
        // Table lookups accept only language 0, neutral or English, since every stored text is
        // English.
        WORD primary = PRIMARYLANGID(language);
        if (language != 0 && primary != LANG_NEUTRAL && primary != LANG_ENGLISH) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return false;
        }
        bool found = false;
        // The module's table is tried first, and the system table is only a fallback.
        if (flags & FORMAT_MESSAGE_FROM_HMODULE)
            found = LookupModule(static_cast<HMODULE>(const_cast<void *>(source)), id, &message);
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) found = LookupSystem(id, &message);
        // A miss keeps the last error set by the last lookup tried.
        if (!found) return false;
    }
    WString expanded;
    std::vector<bool> soft;
    // Expansion always runs, so a system or module text is also subject to inserts and the width
    // rule.
    if (!Expand(message, flags, args, narrow, &expanded, &soft)) return false;
    *out = ApplyWidth(expanded, soft, flags & FORMAT_MESSAGE_MAX_WIDTH_MASK);
    return true;
}

// need counts the terminator, and the returned length does not. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really a Char** that receives a LocalAlloc block of
// max(need, size) characters, so size acts as a minimum. Otherwise size must hold text plus NUL;
// for example, a 10-character text needs 11.
template <typename Char>
DWORD Deliver(DWORD flags, const std::basic_string<Char> &text, Char *buffer, DWORD size) {
    size_t need = text.size() + 1;
    Char *dest = buffer;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        size_t chars = need > size ? need : size;
        dest = static_cast<Char *>(LocalAlloc(LMEM_FIXED, chars * sizeof(Char)));
        if (!dest) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<Char **>(buffer) = dest;
    } else if (need > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dest, text.data(), text.size() * sizeof(Char));
    dest[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

template <typename Char>
DWORD FormatMessageImpl(DWORD flags, LPCVOID source, DWORD id, DWORD language, Char *buffer, DWORD size,
                        va_list *args, bool narrow) {
    // A buffer is required even when allocating, because the allocated pointer is stored through
    // it.
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Nulled before anything can fail, so every failure leaves the caller's pointer null.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<Char **>(buffer) = nullptr;
    WString text;
    if (!Compose(flags, source, id, language, args, narrow, &text)) return 0;
    // The narrow result is converted to UTF-8 only at delivery, so for FormatMessageA the size and
    // returned length count UTF-8 bytes.
    if constexpr (sizeof(Char) == 1) {
        return Deliver<char>(flags, pal::utf16_to_utf8(text), buffer, size);
    } else {
        return Deliver<WCHAR>(flags, text, buffer, size);
    }
}

// CR, LF, tab and backslash are written as escapes, so a field cannot break the log's
// tab-separated fields or one-line records.
void Escape(const WString &in, std::string *out) {
    for (char16_t c : in) {
        switch (c) {
        case u'\r': *out += "\\r"; break;
        case u'\n': *out += "\\n"; break;
        case u'\t': *out += "\\t"; break;
        case u'\\': *out += "\\\\"; break;
        default: *out += pal::utf16_to_utf8(WStringView(&c, 1));
        }
    }
}

// Creates only the final directory level and ignores its failure. If the file cannot be opened the
// line is silently lost. Each line goes out in one append-mode write.
void AppendLine(const std::string &dir, const std::string &file, const std::string &line) {
    ::mkdir(dir.c_str(), 0777);
    int fd = ::open((dir + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// Writes v at byte offset at. The vector must already be large enough.
template <typename T>
void Put(std::vector<BYTE> *out, size_t at, const T &v) {
    memcpy(out->data() + at, &v, sizeof v);
}

}  // namespace

PALAPI DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list *Arguments) {
    // FormatMessageW and FormatMessageA share one path. The narrow flag picks the formatter, how a
    // string source is decoded, and the encoding delivered.
    return FormatMessageImpl<WCHAR>(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments, false);
}

PALAPI DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list *Arguments) {
    return FormatMessageImpl<char>(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments, true);
}

// ---- dialogs: their logs and the machine's answers ----

namespace {

// A dialog kind names its answer file: letters only, compared without case.
bool DialogFileName(const char *dialog, std::string *out) {
    // For example, "MessageBox" gives "messagebox". A null or empty kind, any non-letter, or more
    // than 32 letters fails, so the file name can never hold a path separator.
    out->clear();
    for (const char *p = dialog; p && *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        *out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return !out->empty() && out->size() <= 32;
}

std::string AnswerPath(const std::string &root, const std::string &name) {
    return root + "/ui/answers/" + name + ".txt";
}

}  // namespace

namespace pal::dialogs {

// Does nothing without a machine root. Each record is one line of UTC stamp, process id and head,
// then the escaped fields separated by tabs, appended to the named log under ui.
void record(const char *log, const std::string &head, std::initializer_list<WStringView> fields) {
    std::string root = pal::machine_root();
    if (root.empty()) return;
    std::string line = pal::utc_stamp() + " " + std::to_string(static_cast<int>(getpid())) + " " + head;
    bool first = true;
    for (WStringView field : fields) {
        if (!first) line += '\t';
        first = false;
        Escape(WString(field), &line);
    }
    line += '\n';
    AppendLine(root + "/ui", log, line);
}

// The whole file is read as UTF-8 and left in place, so the same answer serves every later dialog
// of that kind until it is changed or removed.
bool answer(const char *dialog, WString *out) {
    std::string root = pal::machine_root(), name;
    if (root.empty() || !DialogFileName(dialog, &name)) return false;
    FILE *f = fopen(AnswerPath(root, name).c_str(), "rb");
    if (!f) return false;
    std::string text;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    *out = pal::utf8_to_utf16(text);
    return true;
}

}  // namespace pal::dialogs

// A null Answer removes the answer file, and an already missing file counts as success. An answer
// may hold at most 256 UTF-16 units and no control characters, so it stays one line.
PALAPI DWORD PalSetDialogAnswer(LPCSTR Dialog, LPCWSTR Answer) {
    std::string name;
    if (!DialogFileName(Dialog, &name)) return ERROR_INVALID_PARAMETER;
    WStringView text = Answer ? pal::wview(Answer) : WStringView();
    if (text.size() > 256) return ERROR_INVALID_PARAMETER;
    for (char16_t c : text)
        if (c < 0x20) return ERROR_INVALID_PARAMETER;
    std::string root = pal::machine_root();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    std::string path = AnswerPath(root, name);
    if (!Answer) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pal::win32_error_from_errno(errno);
        return ERROR_SUCCESS;
    }
    ::mkdir((root + "/ui").c_str(), 0777);
    ::mkdir((root + "/ui/answers").c_str(), 0777);
    // Whole or not at all: a dialog in another process reads it at any moment.
    std::string tmp = path + "." + std::to_string(static_cast<int>(getpid())) + ".tmp";
    std::string utf8 = pal::utf16_to_utf8(text);
    // The temporary name carries the process id so two processes never share one. The rename then
    // replaces the answer file in one step.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return pal::win32_error_from_errno(errno);
    bool ok = ::write(fd, utf8.data(), utf8.size()) == static_cast<ssize_t>(utf8.size());
    // errno is captured before close can overwrite it.
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // After a full write, the failure came from rename, so rename's errno is reported.
        if (ok) err = errno;
        ::unlink(tmp.c_str());
        // A short write that set no errno is reported as EIO.
        return pal::win32_error_from_errno(err ? err : EIO);
    }
    return ERROR_SUCCESS;
}

PALAPI int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // Rows are the MB_TYPEMASK button sets 0 to 6, and columns are the default button index from
    // MB_DEFMASK.
    static const int kButtons[7][3] = {{IDOK, 0, 0},           {IDOK, IDCANCEL, 0},      {IDABORT, IDRETRY, IDIGNORE},
                                       {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0},         {IDRETRY, IDCANCEL, 0},
                                       {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    UINT set = uType & MB_TYPEMASK;
    UINT def = (uType & MB_DEFMASK) >> 8;
    if (set >= 7 || def >= 3) {
        SetLastError(ERROR_INVALID_MSGBOX_STYLE);
        return 0;
    }
    // For example, MB_YESNO with MB_DEFBUTTON3 gives set 4, default 2. That slot is empty, so the
    // result is IDYES.
    if (kButtons[set][def] == 0) def = 0;  // a default past the last button falls back to the first
    // The head holds the style and owner handle as fixed-width hex. A missing caption is logged as
    // "Error".
    char head[64];
    snprintf(head, sizeof head, "0x%08X 0x%016llX ", uType,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hWnd)));
    pal::dialogs::record("messagebox.log", head,
                         {lpCaption ? pal::wview(lpCaption) : WStringView(u"Error"), pal::wview(lpText)});
    // The machine's answer is a button id; one the box does not have leaves the default.
    WString given;
    // The answer must be entirely decimal digits: an empty answer leaves end null and "0x2" stops
    // at 'x', so both keep the default.
    if (pal::dialogs::answer("MessageBox", &given)) {
        std::string digits = pal::utf16_to_utf8(given);
        char *end = nullptr;
        long id = digits.empty() ? 0 : strtol(digits.c_str(), &end, 10);
        if (end && *end == '\0')
            for (int button : kButtons[set])
                if (button != 0 && button == id) return button;
    }
    return kButtons[set][def];
}

// Only the current process can be dumped, and no memory. The file gets a header, a misc info
// stream with the process id, and an exception stream when exception pointers are given.
PALAPI BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION CallbackParam) {
    const DWORD kMemory = MiniDumpWithDataSegs | MiniDumpWithFullMemory | MiniDumpWithIndirectlyReferencedMemory |
                          MiniDumpWithPrivateReadWriteMemory | MiniDumpWithCodeSegs |
                          MiniDumpWithPrivateWriteCopyMemory;
    if (!hProcess || ProcessId != GetCurrentProcessId() || !hFile || hFile == INVALID_HANDLE_VALUE) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Any memory-bearing dump type, user stream or callback is refused, with an HRESULT stored as
    // the last error.
    if ((DumpType & kMemory) || UserStreamParam || CallbackParam) {
        SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)));
        return FALSE;
    }
    const EXCEPTION_RECORD *record = nullptr;
    if (ExceptionParam && ExceptionParam->ExceptionPointers)
        record = ExceptionParam->ExceptionPointers->ExceptionRecord;

    // Header (32 bytes), stream directory (12 bytes per stream), misc info (24), exception stream (168).
    const DWORD kHeader = 32, kDirEntry = 12, kMisc = 24, kException = 168;
    // Without an exception the dump is 32 + 12 + 24 = 68 bytes. With one, misc info starts at 56,
    // the exception stream at 80, and the total is 248.
    DWORD streams = record ? 2 : 1;
    DWORD miscRva = kHeader + streams * kDirEntry;
    DWORD exceptionRva = miscRva + kMisc;
    std::vector<BYTE> dump(exceptionRva + (record ? kException : 0), 0);
    // The time stamp is in seconds since the Unix epoch: 100-ns ticks divided by 10^7.
    ULONGLONG unix100 = pal::now_filetime() - pal::kUnixEpochFiletime;
    Put<DWORD>(&dump, 0, 0x504D444Du);  // "MDMP"
    Put<DWORD>(&dump, 4, 0x0000A793u);
    Put<DWORD>(&dump, 8, streams);
    // The directory's location goes at offset 12. The checksum at 16 stays zero, and the dump
    // flags go at 24.
    Put<DWORD>(&dump, 12, kHeader);
    Put<DWORD>(&dump, 20, static_cast<DWORD>(unix100 / 10000000ULL));
    Put<ULONGLONG>(&dump, 24, static_cast<ULONGLONG>(DumpType));
    // Each directory entry is a stream type, its size and its location.
    Put<DWORD>(&dump, kHeader, 15u);  // MiscInfoStream
    Put<DWORD>(&dump, kHeader + 4, kMisc);
    Put<DWORD>(&dump, kHeader + 8, miscRva);
    // Misc info starts with its own size, then flags marking only the process id as valid.
    Put<DWORD>(&dump, miscRva, kMisc);
    Put<DWORD>(&dump, miscRva + 4, 1u);  // MINIDUMP_MISC1_PROCESS_ID
    Put<DWORD>(&dump, miscRva + 8, ProcessId);
    if (record) {
        Put<DWORD>(&dump, kHeader + 12, 6u);  // ExceptionStream
        Put<DWORD>(&dump, kHeader + 16, kException);
        Put<DWORD>(&dump, kHeader + 20, exceptionRva);
        // The thread id comes first, with 4 padding bytes before the exception record at offset 8.
        Put<DWORD>(&dump, exceptionRva, ExceptionParam->ThreadId);
        size_t e = exceptionRva + 8;
        Put<DWORD>(&dump, e, record->ExceptionCode);
        Put<DWORD>(&dump, e + 4, record->ExceptionFlags);
        Put<ULONGLONG>(&dump, e + 8, reinterpret_cast<uintptr_t>(record->ExceptionRecord));
        Put<ULONGLONG>(&dump, e + 16, reinterpret_cast<uintptr_t>(record->ExceptionAddress));
        // The count is clamped, so the parameters always end inside the 168-byte stream.
        DWORD params = record->NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS
                                                                              : record->NumberParameters;
        Put<DWORD>(&dump, e + 24, params);
        for (DWORD i = 0; i < params; ++i)
            Put<ULONGLONG>(&dump, e + 32 + i * 8, static_cast<ULONGLONG>(record->ExceptionInformation[i]));
        // The thread context location stays empty: no processor state is written.
    }
    DWORD written = 0;
    // A single write; a short write counts as failure. A failure with no last error is reported as
    // ERROR_WRITE_FAULT.
    if (!WriteFile(hFile, dump.data(), static_cast<DWORD>(dump.size()), &written, nullptr) ||
        written != dump.size()) {
        DWORD err = GetLastError();
        SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(err ? err : ERROR_WRITE_FAULT)));
        return FALSE;
    }
    return TRUE;
}

// ---- debugger output ----

namespace {

// No debugger listens: the text goes to standard error as one "[debug]" line and, on a simulated machine, to
// its debug/output.log with time and process id.
void DebugOutputLine(const WString &text) {
    // Trailing CR and LF are trimmed for standard error only; the log gets the full text, escaped.
    // Write errors are ignored.
    std::string utf8 = pal::utf16_to_utf8(text);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
    std::string err = "[debug] " + utf8 + "\n";
    ssize_t r = ::write(2, err.data(), err.size());
    (void)r;
    std::string root = pal::machine_root();
    if (root.empty()) return;
    std::string line = pal::utc_stamp() + " " + std::to_string(static_cast<int>(getpid())) + " ";
    Escape(text, &line);
    line += '\n';
    AppendLine(root + "/debug", "output.log", line);
}

}  // namespace

PALAPI void OutputDebugStringW(LPCWSTR lpOutputString) {
    // The caller's last error is saved and restored, so debug output never changes it.
    DWORD saved = GetLastError();
    if (lpOutputString) DebugOutputLine(WString(pal::wview(lpOutputString)));
    SetLastError(saved);
}

PALAPI void OutputDebugStringA(LPCSTR lpOutputString) {
    DWORD saved = GetLastError();
    if (lpOutputString) DebugOutputLine(pal::utf8_to_utf16(lpOutputString));
    SetLastError(saved);
}

// ---- stack traces and symbols ----

namespace {

// FramesToSkip + FramesToCapture must stay below this. The frame buffer has one extra slot for
// this function's own frame.
constexpr DWORD kMaxFrames = 63;

std::mutex g_sym_mu;
bool g_sym_initialised = false;

bool IsThisProcess(HANDLE process) {
    // Accepts the current-process pseudo handle or a handle whose value equals the process id.
    return process == GetCurrentProcess() ||
           reinterpret_cast<uintptr_t>(process) == static_cast<uintptr_t>(getpid());
}

}  // namespace

PALAPI WORD RtlCaptureStackBackTrace(DWORD FramesToSkip, DWORD FramesToCapture, PVOID *BackTrace,
                                     PDWORD BackTraceHash) {
    // For example, skip 2 and capture 10 ask backtrace for 13 frames and copy frames 3 to 12.
    if (!BackTrace || FramesToSkip + FramesToCapture >= kMaxFrames) return 0;
    void *frames[kMaxFrames + 1];
    // backtrace's own first frame is this function; the caller's frame follows it.
    int n = backtrace(frames, static_cast<int>(FramesToSkip + FramesToCapture + 1));
    DWORD hash = 0;
    WORD written = 0;
    for (int i = static_cast<int>(FramesToSkip) + 1; i < n && written < FramesToCapture; ++i) {
        BackTrace[written++] = frames[i];
        // The hash is the wrapping sum of the low 32 bits of each returned address.
        hash += static_cast<DWORD>(reinterpret_cast<uintptr_t>(frames[i]));
    }
    if (BackTraceHash) *BackTraceHash = hash;
    return written;
}

// Initialisation happens once: a second call fails until SymCleanup. The search path and invade
// flag are ignored.
PALAPI BOOL SymInitialize(HANDLE hProcess, PCSTR, BOOL) {
    std::lock_guard<std::mutex> lock(g_sym_mu);
    if (!IsThisProcess(hProcess) || g_sym_initialised) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_sym_initialised = true;
    return TRUE;
}

PALAPI BOOL SymCleanup(HANDLE hProcess) {
    std::lock_guard<std::mutex> lock(g_sym_mu);
    if (!IsThisProcess(hProcess) || !g_sym_initialised) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    g_sym_initialised = false;
    return TRUE;
}

PALAPI BOOL SymFromAddr(HANDLE hProcess, DWORD64 Address, PDWORD64 Displacement, PSYMBOL_INFO Symbol) {
    {
        // The lock covers only the initialisation check; the lookup after it runs unlocked.
        std::lock_guard<std::mutex> lock(g_sym_mu);
        if (!IsThisProcess(hProcess) || !g_sym_initialised) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // SizeOfStruct must match exactly.
    if (!Symbol || Symbol->SizeOfStruct != sizeof(SYMBOL_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    // Names come from dladdr, so an address it cannot tie to a named symbol fails with
    // ERROR_MOD_NOT_FOUND.
    if (!dladdr(reinterpret_cast<void *>(static_cast<uintptr_t>(Address)), &info) || !info.dli_sname ||
        !info.dli_saddr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    std::string name = info.dli_sname;
    int status = -1;
    // C++ names are demangled. A name that fails to demangle, such as a C name, is kept as found.
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    if (status == 0 && demangled) name = demangled;
    free(demangled);
    const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    Symbol->Address = start;
    Symbol->ModBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // Size and flags are not known from dladdr and are reported as zero.
    Symbol->Size = 0;
    Symbol->Flags = 0;
    // NameLen is the full length even when the copy is truncated. Name gets at most MaxNameLen - 1
    // characters plus a NUL. A MaxNameLen of 0 writes no name at all.
    Symbol->NameLen = static_cast<ULONG>(name.size());
    if (Symbol->MaxNameLen > 0) {
        size_t n = std::min<size_t>(name.size(), Symbol->MaxNameLen - 1);
        memcpy(Symbol->Name, name.data(), n);
        Symbol->Name[n] = '\0';
    }
    // The offset of the address from the start of its symbol.
    if (Displacement) *Displacement = Address - start;
    return TRUE;
}
