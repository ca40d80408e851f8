// Initialization files. Each call reads the whole file under a lock (shared to read, exclusive to change it),
// works on its lines and, for a change, rewrites the file in place before the lock is dropped.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/files_internal.h"
#include "internal/paths.h"
#include "internal/utf.h"
#include "pal/files.h"
#include "pal/profile.h"
#include "wide_string.h"

namespace {

using pal::files::equal_nocase;

// Only spaces and tabs are trimmed, from both ends; an all-blank line becomes empty.
WStringView trim(WStringView s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return s;
}

WStringView unquote(WStringView v) {
    // Quotes are removed only when the same quote opens and closes the value: "a b" gives a b,
    // while 'a" and a lone " stay as they are.
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// The lines of a file and how to write them back.
struct Ini {
    std::vector<WString> lines;
    // Set by decode from the file's byte order mark, line ending and encoding, so that encode
    // writes the file back in the same form.
    bool utf16 = false;
    bool utf8_bom = false;
    bool crlf = true;
};

void decode(const std::string &bytes, Ini *ini) {
    WString text;
    // A UTF-16LE byte order mark: the code units follow in little-endian pairs, and an odd
    // trailing byte is dropped by the halving.
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
        ini->utf16 = true;
        text.resize((bytes.size() - 2) / 2);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<WCHAR>(static_cast<BYTE>(bytes[2 + 2 * i]) |
                                         (static_cast<BYTE>(bytes[3 + 2 * i]) << 8));
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        ini->utf8_bom = true;
        text = pal::utf8_to_utf16(std::string_view(bytes).substr(3));
    } else {
        text = pal::utf8_to_utf16(bytes);
    }
    size_t lf = text.find(u'\n');
    // Only the first line feed decides the line ending; a file with none, including an empty one,
    // is written with CRLF.
    ini->crlf = lf == WString::npos || (lf > 0 && text[lf - 1] == u'\r');
    size_t start = 0;
    // "a\nb\n" gives the lines "a" and "b"; the final terminator adds no empty line, because start
    // then equals the text's size.
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == WString::npos) end = text.size();
        WString line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        ini->lines.push_back(std::move(line));
        start = end + 1;
    }
}

std::string encode(const Ini &ini) {
    WString text;
    // Every line gets a terminator, so a rewritten file always ends with a line ending.
    for (const WString &l : ini.lines) text += l + (ini.crlf ? u"\r\n" : u"\n");
    if (!ini.utf16) return (ini.utf8_bom ? "\xEF\xBB\xBF" : "") + pal::utf16_to_utf8(text);
    std::string out = "\xFF\xFE";
    for (WCHAR c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

bool section_name(const WString &line, WStringView *name) {
    WStringView t = trim(line);
    if (t.empty() || t.front() != u'[') return false;
    t.remove_prefix(1);
    // Without a closing ']' the rest of the line is the name, so "[abc" names abc; whatever
    // follows a ']' is ignored.
    size_t close = t.find(u']');
    *name = trim(t.substr(0, close));
    return true;
}

// A key line ("key=value", or a bare "key"); comments, blanks and section headers are not.
bool key_line(const WString &line, WStringView *key, WStringView *value) {
    WStringView t = trim(line);
    if (t.empty() || t.front() == u';' || t.front() == u'[') return false;
    // A line with no '=' is a key with an empty value; the value is trimmed before quotes are
    // removed, so k = "x " gives x plus a space.
    size_t eq = t.find(u'=');
    *key = trim(t.substr(0, eq));
    *value = eq == WStringView::npos ? WStringView() : unquote(trim(t.substr(eq + 1)));
    return true;
}

// [begin, end) of the first section named app: its header line and the lines up to the next header.
bool find_section(const Ini &ini, WStringView app, size_t *begin, size_t *end) {
    WStringView name;
    for (size_t i = 0; i < ini.lines.size(); ++i) {
        // Only the first section of a name counts; later sections with the same name are never
        // seen by readers or writers.
        if (!section_name(ini.lines[i], &name) || !equal_nocase(name, app)) continue;
        size_t j = i + 1;
        while (j < ini.lines.size() && !section_name(ini.lines[j], &name)) ++j;
        *begin = i;
        *end = j;
        return true;
    }
    return false;
}

// Searches the section's body only, from the line after its header, and returns the first key that
// matches in any case.
bool find_key(const Ini &ini, size_t begin, size_t end, WStringView key, size_t *at) {
    WStringView k, v;
    for (size_t i = begin + 1; i < end; ++i)
        if (key_line(ini.lines[i], &k, &v) && equal_nocase(k, key)) {
            *at = i;
            return true;
        }
    return false;
}

// The host path of a profile file: a bare name is in the Windows directory.
std::string host_of(LPCWSTR file) {
    // A null file name means win.ini, and a name with no \, / or : is taken to be in the Windows
    // directory.
    WString path = file ? WString(pal::wview(file)) : WString(u"win.ini");
    if (path.find_first_of(u"\\/:") == WString::npos) {
        WCHAR dir[MAX_PATH];
        UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
        // An empty result means failure; callers then read the reason from the last error.
        if (n == 0 || n >= MAX_PATH) return std::string();
        path = WString(dir, n) + u"\\" + path;
    }
    return pal::host_path(path);
}

DWORD errno_error(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    default: return ERROR_GEN_FAILURE;
    }
}

bool read_all(int fd, std::string *out) {
    out->clear();
    char buf[65536];
    while (true) {
        // Each read starts at the offset of the bytes gathered so far, so the descriptor's file
        // position is never used or moved.
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out->size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Reads a file under a shared lock; false with the error when it cannot be read (a missing file is an error).
bool load(LPCWSTR file, Ini *ini, DWORD *err) {
    std::string host = host_of(file);
    if (host.empty()) {
        *err = GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
        return false;
    }
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno_error(errno);
        return false;
    }
    // The shared lock lets readers run together and waits while a writer holds the exclusive lock;
    // close below releases it.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::string bytes;
    bool ok = read_all(fd, &bytes);
    close(fd);
    if (!ok) {
        *err = ERROR_READ_FAULT;
        return false;
    }
    decode(bytes, ini);
    return true;
}

// Runs change on the file's lines under an exclusive lock and writes them back when it reports a change.
// create: make the file when missing (a deletion does not).
template <class F> BOOL modify(LPCWSTR file, bool create, F &&change) {
    std::string host = host_of(file);
    if (host.empty()) {
        if (!GetLastError()) SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // New files get mode 0644 under the process's umask.
    int fd = open(host.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        // Deleting from a file that does not exist succeeds with nothing to do.
        if (!create && errno == ENOENT) return TRUE;
        // ENOENT while creating means a folder on the path is missing, so it is reported as path
        // not found.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno_error(errno));
        return FALSE;
    }
    // The read, the change and the write-back all happen under one exclusive lock, so two writers
    // cannot lose each other's edits.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string bytes;
    if (!read_all(fd, &bytes)) {
        close(fd);
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    Ini ini;
    decode(bytes, &ini);
    BOOL ok = TRUE;
    // When change returns false the file is left untouched.
    if (change(ini)) {
        std::string out = encode(ini);
        size_t done = 0;
        while (done < out.size()) {
            // The whole text is written again from offset 0.
            ssize_t n = pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Truncating to the new size drops the old tail when the new text is shorter than the old
        // one.
        if (done != out.size() || ftruncate(fd, static_cast<off_t>(out.size())) != 0) {
            SetLastError(ERROR_WRITE_FAULT);
            ok = FALSE;
        }
    }
    close(fd);
    return ok;
}

// ---- results into caller buffers ----

template <class Char> DWORD give_string(const std::basic_string<Char> &s, Char *buf, DWORD size) {
    // A null buffer or a size of 0 returns 0 without touching any error.
    if (!buf || size == 0) return 0;
    if (s.size() < size) {
        memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(Char));
        return static_cast<DWORD>(s.size());
    }
    // Truncation: "hello" in a buffer of size 4 gives "hel" and a NUL, returns 3 and sets
    // ERROR_MORE_DATA.
    memcpy(buf, s.data(), (size - 1) * sizeof(Char));
    buf[size - 1] = 0;
    SetLastError(ERROR_MORE_DATA);
    return size - 1;
}

// Strings each followed by NUL, then one more NUL; cut to size - 2 with two NULs when it does not fit.
template <class Char> DWORD give_list(const std::vector<std::basic_string<Char>> &items, Char *buf, DWORD size) {
    if (!buf || size == 0) return 0;
    std::basic_string<Char> all;
    for (const auto &s : items) {
        all += s;
        all.push_back(0);
    }
    // {"ab","c"} is "ab\0c\0" and needs 6 characters with the final NUL; an empty list writes two
    // NULs when there is room and returns 0.
    if (all.size() + 1 <= size) {
        memcpy(buf, all.data(), all.size() * sizeof(Char));
        buf[all.size()] = 0;
        if (all.empty() && size > 1) buf[1] = 0;
        return static_cast<DWORD>(all.size());
    }
    if (size < 2) {
        buf[0] = 0;
        return 0;
    }
    // With size 5 the same list gives "ab\0" and then two NULs, and returns 3, which is size - 2.
    memcpy(buf, all.data(), (size - 2) * sizeof(Char));
    buf[size - 2] = 0;
    buf[size - 1] = 0;
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
}

template <class Char> std::vector<std::basic_string<Char>> out_list(const std::vector<WString> &items) {
    std::vector<std::basic_string<Char>> out;
    for (const WString &s : items) out.push_back(pal::text_as<Char>(s));
    return out;
}

// ---- the queries, independent of the character type ----

enum class Found { Value, Default, List };

struct Query {
    // Value means read from the file, Default means the caller's default, and List means names or
    // entries.
    Found kind = Found::Default;
    WString value;
    std::vector<WString> list;
};

void section_names(const Ini &ini, Query *q) {
    q->kind = Found::List;
    WStringView name;
    // Every header is listed, duplicates included; a file that could not be loaded gives an empty
    // list.
    for (const WString &l : ini.lines)
        if (section_name(l, &name)) q->list.emplace_back(name);
}

// GetPrivateProfileString's three forms; the last error says whether the value came from the file.
Query query_string(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPCWSTR file, bool app_present, bool key_present) {
    Query q;
    Ini ini;
    DWORD err = 0;
    bool loaded = load(file, &ini, &err);
    if (!app_present) {
        // A null app asks for all section names; the last error is the load error, or success.
        section_names(ini, &q);
        SetLastError(loaded ? ERROR_SUCCESS : err);
        return q;
    }
    size_t begin = 0, end = 0;
    bool have_section = loaded && find_section(ini, pal::wview(app), &begin, &end);
    // A null key asks for the key names of the first matching section; every key line is listed,
    // even one without '='.
    if (!key_present) {
        q.kind = Found::List;
        WStringView k, v;
        if (have_section)
            for (size_t i = begin + 1; i < end; ++i)
                if (key_line(ini.lines[i], &k, &v)) q.list.emplace_back(k);
        SetLastError(have_section ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        return q;
    }
    size_t at = 0;
    WStringView k, v;
    // find_key gives the line's index; key_line is run on that line again to pull out its value.
    if (have_section && find_key(ini, begin, end, pal::wview(key), &at) && key_line(ini.lines[at], &k, &v)) {
        q.kind = Found::Value;
        q.value = WString(v);
        SetLastError(ERROR_SUCCESS);
        return q;
    }
    WStringView d = pal::wview(def);
    while (!d.empty() && (d.back() == u' ' || d.back() == u'\t')) d.remove_suffix(1);
    q.value = WString(d);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return q;
}

Query query_section(LPCWSTR app, LPCWSTR file) {
    Query q;
    q.kind = Found::List;
    Ini ini;
    DWORD err = 0;
    size_t begin = 0, end = 0;
    if (!app || !load(file, &ini, &err) || !find_section(ini, pal::wview(app), &begin, &end)) {
        SetLastError(app ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return q;
    }
    WStringView k, v;
    for (size_t i = begin + 1; i < end; ++i)
        if (key_line(ini.lines[i], &k, &v)) q.list.emplace_back(trim(ini.lines[i]));
    SetLastError(ERROR_SUCCESS);
    return q;
}

UINT parse_int(WStringView s, INT def, bool found) {
    // A key that was not found gives the default; a key that was found with an empty value parses
    // as 0.
    if (!found) return static_cast<UINT>(def);
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) {
        negative = s.front() == u'-';
        s.remove_prefix(1);
    }
    uint32_t v = 0;
    // The "0x" prefix needs at least one character after it, so a bare "0x" is read as decimal and
    // gives 0.
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        for (size_t i = 2; i < s.size(); ++i) {
            WCHAR c = s[i];
            int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<uint32_t>(d);
        }
    } else {
        for (WCHAR c : s) {
            if (c < u'0' || c > u'9') break;
            v = v * 10 + static_cast<uint32_t>(c - u'0');
        }
    }
    // Digits stop at the first one that does not fit, and the value wraps modulo 2^32: "-0x10"
    // gives 16 and then 0xFFFFFFF0, and "12abc" gives 12.
    return negative ? static_cast<UINT>(0u - v) : v;
}

// ---- changes ----

BOOL write_string(LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    if (!app) {
        // All null but the file: Windows flushes its cache; nothing is cached here.
        if (!key && !value) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WStringView a = pal::wview(app), k = pal::wview(key), v = pal::wview(value);
    // A null key deletes the section and a null value deletes the key; neither of them creates a
    // missing file.
    bool deleting = !key || !value;
    return modify(file, !deleting, [&](Ini &ini) {
        size_t begin = 0, end = 0, at = 0;
        bool have_section = find_section(ini, a, &begin, &end);
        // Removes the header and the whole body of the section, including comments and blank
        // lines.
        if (!key) {
            if (!have_section) return false;
            ini.lines.erase(ini.lines.begin() + begin, ini.lines.begin() + end);
            return true;
        }
        bool have_key = have_section && find_key(ini, begin, end, k, &at);
        if (!value) {
            if (!have_key) return false;
            ini.lines.erase(ini.lines.begin() + at);
            return true;
        }
        if (have_key) {
            // Keep the key as the file spells it.
            WStringView old_key, old_value;
            key_line(ini.lines[at], &old_key, &old_value);
            // The value is written unquoted and as given; any quotes the old value had are
            // dropped.
            ini.lines[at] = WString(old_key) + u"=" + WString(v);
            return true;
        }
        WString line = WString(k) + u"=" + WString(v);
        if (!have_section) {
            // A new section goes at the end of the file, with the key as its only line.
            ini.lines.push_back(WString(u"[").append(a).append(u"]"));
            ini.lines.push_back(line);
            return true;
        }
        // After the section's last non-blank line.
        size_t insert = end;
        while (insert > begin + 1 && trim(ini.lines[insert - 1]).empty()) --insert;
        // For [S], a=1, a blank line and [T], end is 3 and insert moves back to 2, so the key goes
        // after a=1 and the blank line stays before [T].
        ini.lines.insert(ini.lines.begin() + insert, line);
        return true;
    });
}

BOOL write_section(LPCWSTR app, const std::vector<WString> *entries, LPCWSTR file) {
    if (!app) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WStringView a = pal::wview(app);
    // Null entries delete the section, so only a write can create the file.
    return modify(file, entries != nullptr, [&](Ini &ini) {
        size_t begin = 0, end = 0;
        bool have_section = find_section(ini, a, &begin, &end);
        if (!entries) {
            if (!have_section) return false;
            ini.lines.erase(ini.lines.begin() + begin, ini.lines.begin() + end);
            return true;
        }
        if (!have_section) {
            begin = ini.lines.size();
            ini.lines.push_back(WString(u"[").append(a).append(u"]"));
            end = ini.lines.size();
        }
        // The body of the first matching section is replaced by the entries exactly as given, so
        // comments and blank lines in it are lost; an empty list leaves only the header.
        ini.lines.erase(ini.lines.begin() + begin + 1, ini.lines.begin() + end);
        ini.lines.insert(ini.lines.begin() + begin + 1, entries->begin(), entries->end());
        return true;
    });
}

// Reads a double-NUL list: each item runs to its NUL and the list ends at an empty item. Narrow
// items are taken as UTF-8, and a null list gives no items.
template <class Char> std::vector<WString> split_list(const Char *s) {
    std::vector<WString> out;
    while (s && *s) {
        std::basic_string<Char> item(s);
        if constexpr (sizeof(Char) == 1)
            out.push_back(pal::utf8_to_utf16(item));
        else
            out.push_back(item);
        s += item.size() + 1;
    }
    return out;
}

}  // namespace

PALAPI DWORD GetPrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR buf, DWORD size, LPCWSTR file) {
    Query q = query_string(app, key, def, file, app != nullptr, key != nullptr);
    // The query's last error is kept, so copying to the buffer can replace it only with
    // ERROR_MORE_DATA.
    DWORD saved = GetLastError();
    DWORD n = q.kind == Found::List ? give_list(out_list<WCHAR>(q.list), buf, size) : give_string(q.value, buf, size);
    if (GetLastError() != ERROR_MORE_DATA) SetLastError(saved);
    return n;
}

PALAPI DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR buf, DWORD size, LPCSTR file) {
    pal::WideArg a(app), k(key), d(def), f(file);
    // Whether app and key are present is taken from the caller's pointers.
    Query q = query_string(a.get(), k.get(), d.get(), f.get(), app != nullptr, key != nullptr);
    DWORD saved = GetLastError();
    DWORD n = q.kind == Found::List ? give_list(out_list<char>(q.list), buf, size)
                                    : give_string(pal::text_as<char>(q.value), buf, size);
    if (GetLastError() != ERROR_MORE_DATA) SetLastError(saved);
    return n;
}

PALAPI UINT GetPrivateProfileIntW(LPCWSTR app, LPCWSTR key, INT def, LPCWSTR file) {
    // Either name being null gives the default without reading the file.
    if (!app || !key) return static_cast<UINT>(def);
    Query q = query_string(app, key, nullptr, file, true, true);
    return parse_int(q.value, def, q.kind == Found::Value);
}

PALAPI UINT GetPrivateProfileIntA(LPCSTR app, LPCSTR key, INT def, LPCSTR file) {
    pal::WideArg a(app), k(key), f(file);
    return GetPrivateProfileIntW(a.get(), k.get(), def, f.get());
}

PALAPI DWORD GetPrivateProfileSectionW(LPCWSTR app, LPWSTR buf, DWORD size, LPCWSTR file) {
    Query q = query_section(app, file);
    return give_list(out_list<WCHAR>(q.list), buf, size);
}

PALAPI DWORD GetPrivateProfileSectionA(LPCSTR app, LPSTR buf, DWORD size, LPCSTR file) {
    pal::WideArg a(app), f(file);
    Query q = query_section(a.get(), f.get());
    return give_list(out_list<char>(q.list), buf, size);
}

PALAPI DWORD GetPrivateProfileSectionNamesW(LPWSTR buf, DWORD size, LPCWSTR file) {
    // Asking with no app reuses the first of query_string's forms.
    Query q = query_string(nullptr, nullptr, nullptr, file, false, false);
    return give_list(out_list<WCHAR>(q.list), buf, size);
}

PALAPI DWORD GetPrivateProfileSectionNamesA(LPSTR buf, DWORD size, LPCSTR file) {
    pal::WideArg f(file);
    Query q = query_string(nullptr, nullptr, nullptr, f.get(), false, false);
    return give_list(out_list<char>(q.list), buf, size);
}

PALAPI BOOL WritePrivateProfileStringW(LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    return write_string(app, key, value, file);
}

PALAPI BOOL WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file) {
    pal::WideArg a(app), k(key), v(value), f(file);
    return write_string(a.get(), k.get(), v.get(), f.get());
}

PALAPI BOOL WritePrivateProfileSectionW(LPCWSTR app, LPCWSTR entries, LPCWSTR file) {
    std::vector<WString> list = split_list(entries);
    // A null entries pointer deletes the section, while a list that is empty clears its body.
    return write_section(app, entries ? &list : nullptr, file);
}

PALAPI BOOL WritePrivateProfileSectionA(LPCSTR app, LPCSTR entries, LPCSTR file) {
    pal::WideArg a(app), f(file);
    std::vector<WString> list = split_list(entries);
    return write_section(a.get(), entries ? &list : nullptr, f.get());
}
