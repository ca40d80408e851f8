// Enrolment of the smart-card logon certificate through CertEnroll, and its helpers.
#include "CertificateEnrollment.h"

#include <dsrole.h>
#include <oleauto.h>
#include <strsafe.h>

#include <vector>

#include "CardSecrets.h"
#include "CertificateDiagnostics.h"
#include "CertificateUtilities.h"
#include "CspContainers.h"
#include "VirtualSmartCardStatus.h"
#include "com_ref.h"
#include "settings_store.h"
#include "trace_log.h"
#include "trace_writer.h"
#include "wide_string.h"

namespace {

// Characters for the domain, user and requester texts, terminator included.
#define NAME_BUFFER 255
// Characters for the reader and card names AskForCard fills.
#define READER_BUFFER 256
// RSA key length in bits for every key this file creates on the card.
#define KEY_LENGTH 2048

// Owns one BSTR; a secret's is wiped before it goes.
class BstrRef {
public:
    BstrRef() = default;
    explicit BstrRef(LPCWSTR text) : b_(SysAllocString(text)) {}
    BstrRef(const BstrRef &) = delete;
    BstrRef &operator=(const BstrRef &) = delete;
    ~BstrRef() { Reset(); }
    BSTR get() const { return b_; }
    // Frees what is held first, so the same holder can take a fresh out parameter more than once
    // without leaking.
    BSTR *put() {
        Reset();
        return &b_;
    }
    // Marks the string as secret; the wipe itself happens in Reset, so a later put or the
    // destructor zeroes it before the free.
    void Wipe() { wipe_ = true; }
    void Reset() {
        // The string is zeroed over its byte length before SysFreeString, only when it was marked
        // secret.
        if (b_ && wipe_) SecureZeroMemory(b_, SysStringByteLen(b_));
        SysFreeString(b_);
        b_ = nullptr;
    }

private:
    BSTR b_ = nullptr;
    bool wipe_ = false;
};

// Owns one certificate context and frees it at scope end; put does not free a held context, so it
// is meant for an empty holder.
class CertRef {
public:
    CertRef() = default;
    CertRef(const CertRef &) = delete;
    CertRef &operator=(const CertRef &) = delete;
    ~CertRef() {
        if (c_) CertFreeCertificateContext(c_);
    }
    PCCERT_CONTEXT get() const { return c_; }
    PCCERT_CONTEXT *put() { return &c_; }

private:
    PCCERT_CONTEXT c_ = nullptr;
};

// Creates an in-process CertEnroll object and asks for interface T straight into out.
template <class T> HRESULT Create(REFCLSID clsid, ComRef<T> &out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(T), out.put_void());
}

// An empty or missing setting takes the default.
WString TemplateSetting(const char *name, LPCWSTR fallback) {
    // GetSettingValue returns UTF-8 text, which is widened before the empty check.
    WString value = Utf8ToWide(GetSettingValue(name));
    return value.empty() ? WString(fallback) : value;
}

// The card PIN as the CertEnroll key takes it, wiped when it goes.
HRESULT CardPinBstr(BstrRef &pin) {
    // The secret's buffer is wiped when secret leaves this function.
    CardSecret secret(CardSecretKind::Pin);
    WCHAR wide[CARD_SECRET_DIGITS + 1] = {};
    // The 8 ASCII digits widen one to one; the ninth unit stays 0 as terminator.
    for (DWORD i = 0; i < secret.Length(); ++i) wide[i] = WCHAR(secret.Text()[i]);
    *pin.put() = SysAllocString(wide);
    // Marking after the allocation still covers the digits, because the wipe is done when the BSTR
    // is freed.
    pin.Wipe();
    SecureZeroMemory(wide, sizeof wide);
    // A failed SysAllocString leaves a null BSTR, reported as E_OUTOFMEMORY.
    return pin.get() ? S_OK : E_OUTOFMEMORY;
}

// Names for the EnrollmentEnrollStatus values in the CA disposition trace; any other value, 0
// included, prints "?".
LPCWSTR DispositionName(LONG status) {
    switch (status) {
    case Enrolled: return W("Issued");
    case EnrollPended: return W("Pending");
    case EnrollUIDeferredEnrollmentRequired: return W("UIDeferred");
    case EnrollError: return W("Error");
    case EnrollUnknown: return W("Unknown");
    case EnrollSkipped: return W("Skipped");
    case EnrollDenied: return W("Denied");
    default: return W("?");
    }
}

LPCWSTR OrEmpty(LPCWSTR text) { return text ? text : W(""); }

// The buffer starts zeroed, so a name the certificate lacks gives the empty text.
WString NameString(PCCERT_CONTEXT cert, DWORD type, DWORD flags) {
    WCHAR text[512] = {};
    CertGetNameStringW(cert, type, flags, nullptr, text, ARRAYSIZE(text));
    return text;
}

// What a store search makes of one certificate.
enum class Visit { Next, Take, Stop };

// Walks a store the caller opened (a failed open traced "CertOpenStore" and returned) in store order until the
// visitor takes a certificate (S_OK; *ppCert owns it) or stops the search (the code it left), else CRYPT_E_NOT_FOUND.
// Closes the store.
template <class Visitor> HRESULT SearchStore(HCERTSTORE store, PCCERT_CONTEXT *ppCert, Visitor visit) {
    *ppCert = nullptr;
    // Callers pass the result of an open call straight in, so a null store still finds the open's
    // error in the last error.
    if (!store) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        PrintComError("CertOpenStore", hr);
        return hr;
    }
    HRESULT hr = CRYPT_E_NOT_FOUND;
    // CertEnumCertificatesInStore frees the previous context on each call, so the loop holds only
    // the current certificate.
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(store, cert)) != nullptr;) {
        HRESULT stop = S_OK;
        Visit verdict = visit(cert, &stop);
        // The enumeration's next call frees this certificate.
        if (verdict == Visit::Next) continue;
        if (verdict == Visit::Take) {
            *ppCert = cert;
            hr = S_OK;
        } else {
            // No further enumeration call will free the current context, so a stop frees it here
            // before returning the visitor's code.
            CertFreeCertificateContext(cert);
            hr = stop;
        }
        break;
    }
    // Closing without flags keeps a taken certificate valid, since an open context keeps its store
    // alive.
    CertCloseStore(store, 0);
    return hr;
}

// The CA's disposition of an enrolment: Enrolled, pending and so on; 0 when it cannot be read.
LONG EnrollDisposition(IX509Enrollment *pEnroll) {
    // Only the status code is read; 0 matches no EnrollmentEnrollStatus value, so a caller testing
    // for Enrolled sees a miss.
    ComRef<IX509EnrollmentStatus> status;
    EnrollmentEnrollStatus value = EnrollmentEnrollStatus(0);
    if (FAILED(pEnroll->get_Status(status.put())) || !status.get() || FAILED(status->get_Status(&value))) return 0;
    return LONG(value);
}

}  // namespace

// ---- traces ----

void PrintComError(LPCSTR szApi, HRESULT hr) {
    LPWSTR message = nullptr;
    // The HRESULT is used as the message identifier; the system knows many COM codes and the
    // HRESULT_FROM_WIN32 form of Win32 errors.
    DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, DWORD(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    WString text;
    if (cch && message) {
        text.assign(message, cch);
        while (!text.empty() && (text.back() == W('\n') || text.back() == W('\r'))) text.pop_back();
    } else {
        // No system text: the generic COM error text.
        WCHAR generic[64];
        DWORD code = DWORD(hr);
        // Codes from 0x80040200 up to the end of that facility are given an IDispatch error
        // number; 0x80040205 becomes "IDispatch error #5".
        if (code >= 0x80040200u && code <= 0x8004FFFFu)
            StringCchPrintfW(generic, ARRAYSIZE(generic), W("IDispatch error #%d"), int(code - 0x80040200u));
        else
            StringCchPrintfW(generic, ARRAYSIZE(generic), W("Unknown error 0x%0lX"), code);
        text = generic;
    }
    if (message) LocalFree(message);
    // %S prints the narrow API name inside the wide line.
    LogMessage(W("Error in %S: 0x%08X %s"), szApi ? szApi : "", DWORD(hr), text.c_str());
}

void LogCaDisposition(LPCWSTR szTag, IX509Enrollment *pEnroll) {
    if (!pEnroll) return;
    LPCWSTR tag = OrEmpty(szTag);
    ComRef<IX509EnrollmentStatus> status;
    HRESULT hr = pEnroll->get_Status(status.put());
    if (FAILED(hr) || !status.get()) {
        // A success code with a null status object is reported as E_POINTER.
        LogMessage(W("%s: CA disposition not available (get_Status hr=0x%08X)"), tag, DWORD(FAILED(hr) ? hr : E_POINTER));
        return;
    }
    EnrollmentEnrollStatus value = EnrollmentEnrollStatus(0);
    HRESULT error = S_OK;
    BstrRef errorText, text;
    LONG requestId = 0;
    // These getters are not checked; each value keeps its default when a call fails, so an unread
    // disposition prints as "?" (0x0).
    status->get_Status(&value);
    status->get_Error(&error);
    status->get_ErrorText(errorText.put());
    status->get_Text(text.put());
    pEnroll->get_RequestId(&requestId);
    LogMessage(W("%s: CA disposition=%s (0x%X) requestId=%ld error=0x%08X errorText='%s' text='%s'"), tag,
               DispositionName(LONG(value)), DWORD(value), requestId, DWORD(error), OrEmpty(errorText.get()),
               OrEmpty(text.get()));
    // Only an issued request has a certificate to describe.
    if (value != Enrolled) return;
    BstrRef der;
    // XCN_CRYPT_STRING_BINARY puts the DER bytes inside the BSTR, so its byte length, not its
    // character count, is the certificate size.
    if (FAILED(pEnroll->get_Certificate(XCN_CRYPT_STRING_BINARY, der.put())) || !der.get()) return;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE *>(der.get()),
                                                       SysStringByteLen(der.get()));
    if (!cert) return;
    LogMessage(W("%s: issued certificate %s eku=%s"), tag, DescribeCertificate(cert).c_str(),
               DescribeCertificateEku(cert).c_str());
    CertFreeCertificateContext(cert);
}

// ---- converters ----

namespace {

// The converters' common road: size with a first call, allocate, convert again, terminate. On failure the call is
// traced, nothing is kept and the last error says why (E_OUTOFMEMORY for an allocation).
BOOL ConversionFailed(LPCSTR api) {
    // PrintComError formats and logs, which can change the last error, so the error is saved and
    // put back for the converter's caller.
    DWORD error = GetLastError();
    PrintComError(api, HRESULT_FROM_WIN32(error));
    SetLastError(error);
    return FALSE;
}

// Wide to ANSI; *pcb gets the bytes converted (with the terminator when cch is -1).
BOOL WideToAnsi(LPSTR *ppsz, LPCWSTR pwsz, LONG cch, int *pcb) {
    // With cch -1 the size counts the terminator; otherwise it counts only the converted bytes.
    int size = WideCharToMultiByte(CP_ACP, 0, pwsz, int(cch), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return ConversionFailed("WideCharToMultiByte");
    // One byte beyond what the conversion needs, for the terminator written after the converted
    // bytes; LPTR zeroes the block.
    LPSTR out = static_cast<LPSTR>(LocalAlloc(LPTR, SIZE_T(size) + 1));
    if (!out) {
        SetLastError(DWORD(E_OUTOFMEMORY));
        return FALSE;
    }
    int written = WideCharToMultiByte(CP_ACP, 0, pwsz, int(cch), out, size, nullptr, nullptr);
    if (written <= 0) {
        BOOL failed = ConversionFailed("WideCharToMultiByte");
        LocalFree(out);
        return failed;
    }
    // written is at most size, so this index lies within the size + 1 bytes; with cch -1 the
    // converted terminator already sits just before it.
    out[written] = '\0';
    *ppsz = out;
    *pcb = written;
    return TRUE;
}

// ANSI to wide into a buffer from alloc(characters without the terminator), which returns room for one more.
template <class Alloc, class Free>
BOOL AnsiToWide(LPCSTR psz, LONG cch, Alloc alloc, Free release, LPWSTR *out) {
    int size = MultiByteToWideChar(CP_ACP, 0, psz, int(cch), nullptr, 0);
    if (size <= 0) return ConversionFailed("MultiByteToWideChar");
    // With cch -1 the count holds the terminator.
    UINT chars = UINT(cch == -1 ? size - 1 : size);
    LPWSTR buffer = alloc(chars);
    if (!buffer) {
        SetLastError(DWORD(E_OUTOFMEMORY));
        return FALSE;
    }
    // The buffer holds chars + 1 units and size never exceeds that, so the conversion fits.
    int written = MultiByteToWideChar(CP_ACP, 0, psz, int(cch), buffer, size);
    if (written <= 0) {
        BOOL failed = ConversionFailed("MultiByteToWideChar");
        release(buffer);
        return failed;
    }
    // Terminates after the characters; with cch -1 this lands where the converted terminator
    // already is.
    buffer[chars] = 0;
    *out = buffer;
    return TRUE;
}

}  // namespace

BOOL convertWszToSz(LPSTR *ppsz, LPCWSTR pwsz, LONG cch) {
    if (!ppsz) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppsz = nullptr;
    int written = 0;
    return WideToAnsi(ppsz, pwsz, cch, &written);
}

BOOL convertSzToWsz(LPWSTR *ppwsz, LPCSTR psz, LONG cch) {
    if (!ppwsz) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppwsz = nullptr;
    // chars + 1 zero-filled wide characters from LocalAlloc; the caller frees them with LocalFree.
    return AnsiToWide(
        psz, cch, [](UINT chars) { return static_cast<LPWSTR>(LocalAlloc(LPTR, (SIZE_T(chars) + 1) * sizeof(WCHAR))); },
        [](LPWSTR p) { LocalFree(p); }, ppwsz);
}

BOOL convertSzToBstr(BSTR *pbstr, LPCSTR psz, LONG cch) {
    if (!pbstr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LPWSTR out = nullptr;
    // SysAllocStringLen with a null source gives a BSTR of length chars with room for its
    // terminator.
    if (!AnsiToWide(
            psz, cch, [](UINT chars) { return static_cast<LPWSTR>(SysAllocStringLen(nullptr, chars)); },
            [](LPWSTR p) { SysFreeString(p); }, &out))
        return FALSE;
    // The old BSTR goes only after the new one exists, so a failure leaves *pbstr as it was;
    // *pbstr must hold a BSTR or null on entry.
    SysFreeString(*pbstr);
    *pbstr = out;
    return TRUE;
}

BOOL convertWszToBstr(BSTR *pbstr, LPCWSTR pwsz, LONG cb) {
    if (!pbstr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // cb is a byte count; with -1 it becomes the text's length times two without the terminator,
    // and a null text gives an empty BSTR.
    UINT bytes = cb == -1 ? UINT((pwsz ? wcslen(pwsz) : 0) * sizeof(WCHAR)) : UINT(cb);
    // The bytes go in as they are, so the BSTR's length is bytes / 2 characters.
    BSTR out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pwsz), bytes);
    if (!out) {
        PrintComError("SysAllocStringByteLen", E_OUTOFMEMORY);
        SetLastError(DWORD(E_OUTOFMEMORY));
        return FALSE;
    }
    SysFreeString(*pbstr);
    *pbstr = out;
    return TRUE;
}

// ---- Base64 files ----

namespace {

// Text a file holds in UTF-16: a byte-order mark of either order, or nothing but tabs, line breaks and printable
// ASCII; at least two units. The units in host order without the mark; false for other content.
bool Utf16FileText(const BYTE *pb, DWORD cb, std::vector<WCHAR> *units) {
    // Fewer than 4 bytes or an odd count cannot be two whole units, so the content is not treated
    // as UTF-16.
    if (cb < 4 || cb % 2 != 0) return false;
    DWORD count = cb / 2;
    // A byte-order mark decides the order; without one the units are read little-endian.
    bool little = pb[0] == 0xFF && pb[1] == 0xFE, big = pb[0] == 0xFE && pb[1] == 0xFF;
    units->clear();
    // Starting at unit 1 drops the mark from the result.
    for (DWORD i = little || big ? 1 : 0; i < count; ++i) {
        BYTE first = pb[2 * i], second = pb[2 * i + 1];
        WCHAR unit = big ? WCHAR((first << 8) | second) : WCHAR((second << 8) | first);
        // Only unmarked content is checked; ANSI bytes 41 42 read as unit 0x4241, which is not
        // printable ASCII, so plain ANSI text fails here and stays as it is.
        if (!little && !big && !(unit == 9 || unit == 10 || unit == 13 || (unit >= 32 && unit <= 126))) return false;
        units->push_back(unit);
    }
    return true;
}

HRESULT FileFailed(LPCSTR api, HRESULT hr) {
    PrintComError(api, hr);
    return hr;
}

// A failure that set no last error still gives a failing HRESULT.
HRESULT LastErrorResult() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT decConvertUnicode(BYTE **ppb, DWORD *pcb) {
    // A null buffer with a nonzero count is refused; null with a count of 0 is empty content.
    if (!ppb || !pcb || (!*ppb && *pcb)) return E_POINTER;
    std::vector<WCHAR> units;
    // An empty buffer, and content that is not UTF-16 text, come back unchanged with S_OK.
    if (!*ppb || !Utf16FileText(*ppb, *pcb, &units)) return S_OK;
    LPSTR text = nullptr;
    int cb = 0;
    // The unit count is passed without a terminator, so cb counts just the converted bytes, while
    // WideToAnsi still terminates the buffer.
    if (!WideToAnsi(&text, units.data(), LONG(units.size()), &cb)) {
        PrintComError("convertWszToSz", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The input must be LocalAlloc memory, since it is freed and replaced by the ANSI copy.
    LocalFree(*ppb);
    *ppb = reinterpret_cast<BYTE *>(text);
    *pcb = DWORD(cb);
    return S_OK;
}

HRESULT ReadBase64File(LPCWSTR pwszFileName, BYTE **ppbOut, DWORD *pcbOut, DWORD dwFlags) {
    if (!ppbOut || !pcbOut) return E_POINTER;
    *ppbOut = nullptr;
    *pcbOut = 0;
    HANDLE file = CreateFileW(pwszFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileFailed("CreateFile", LastErrorResult());
    BYTE *content = nullptr;
    DWORD cbContent = 0;
    HRESULT hr = S_OK;
    do {
        // Only disk files are read; a pipe or device is reported as not found.
        if (GetFileType(file) != FILE_TYPE_DISK) {
            hr = FileFailed("GetFileType", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
            break;
        }
        DWORD high = 0;
        cbContent = GetFileSize(file, &high);
        // INVALID_FILE_SIZE is also a valid low part, so only a set last error makes it a failure.
        if (cbContent == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
            hr = FileFailed("GetFileSize", LastErrorResult());
            break;
        }
        if (high != 0) {  // past 4 GiB: no DWORD holds it
            hr = FileFailed("GetFileSize", HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
            break;
        }
        // An empty file is reported as invalid data rather than giving an empty result.
        if (cbContent == 0) {
            hr = FileFailed("GetFileSize", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
            break;
        }
        content = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, cbContent));
        if (!content) {
            hr = FileFailed("LocalAlloc", E_OUTOFMEMORY);
            break;
        }
        DWORD cbRead = 0;
        if (!ReadFile(file, content, cbContent, &cbRead, nullptr)) {
            hr = FileFailed("ReadFile", LastErrorResult());
            break;
        }
        // A short read fails instead of giving part of the file.
        if (cbRead != cbContent) {
            hr = FileFailed("ReadFile(cbRead)", STRSAFE_E_END_OF_FILE);
            break;
        }
    } while (false);
    CloseHandle(file);
    if (FAILED(hr)) {
        if (content) LocalFree(content);
        return hr;
    }
    // The low 16 bits carry the CRYPT_STRING_* format; binary hands the raw bytes over undecoded,
    // and the caller frees them with LocalFree.
    if ((dwFlags & 0xFFFF) == CRYPT_STRING_BINARY) {
        *ppbOut = content;
        *pcbOut = cbContent;
        return S_OK;
    }
    // UTF-16 text becomes ANSI first, since CryptStringToBinaryA decodes narrow text.
    if (FAILED(hr = decConvertUnicode(&content, &cbContent))) {
        LocalFree(content);
        return FileFailed("decConvertUnicode", hr);
    }
    LPCSTR text = reinterpret_cast<LPCSTR>(content);
    BYTE *decoded = nullptr;
    DWORD cbDecoded = 0;
    do {
        // The first call only sizes the output; passing cbContent as the length means the text
        // needs no terminator.
        if (!CryptStringToBinaryA(text, cbContent, dwFlags, nullptr, &cbDecoded, nullptr, nullptr)) {
            hr = FileFailed("CryptStringToBinaryA", LastErrorResult());
            break;
        }
        // At least one byte is allocated, so even a zero-size result gives a buffer the caller
        // frees.
        decoded = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, cbDecoded ? cbDecoded : 1));
        if (!decoded) {
            hr = FileFailed("LocalAlloc", E_OUTOFMEMORY);
            break;
        }
        if (!CryptStringToBinaryA(text, cbContent, dwFlags, decoded, &cbDecoded, nullptr, nullptr)) {
            hr = FileFailed("CryptStringToBinaryA", LastErrorResult());
            LocalFree(decoded);
            decoded = nullptr;
            break;
        }
    } while (false);
    // The text buffer is freed on both paths; on success the caller owns decoded and frees it with
    // LocalFree.
    LocalFree(content);
    if (FAILED(hr)) return hr;
    *ppbOut = decoded;
    *pcbOut = cbDecoded;
    return S_OK;
}

HRESULT WriteBase64File(LPCWSTR pwszFileName, const BYTE *pbData, DWORD cbData, DWORD dwFlags) {
    // The BASE64_FILE_* bits are file options, stripped before the rest goes to
    // CryptBinaryToString as the encoding.
    bool unicode = (dwFlags & BASE64_FILE_UNICODE) != 0;
    bool overwrite = (dwFlags & BASE64_FILE_OVERWRITE) != 0;
    DWORD encoding = dwFlags & ~DWORD(BASE64_FILE_UNICODE | BASE64_FILE_OVERWRITE);
    // Raw binary output takes no flag bits above the low byte; any such bit is refused as an
    // invalid argument.
    if ((dwFlags & 0xFF) == CRYPT_STRING_BINARY && (dwFlags & ~DWORD(0xFF)) != 0)
        return FileFailed("Flags", E_INVALIDARG);

    // The bytes to write: ANSI text (or the raw bytes), or UTF-16 text after a byte-order mark.
    std::vector<BYTE> out;
    if (unicode) {
        DWORD cch = 0;
        // The sizing call's count includes the terminator.
        if (!CryptBinaryToStringW(pbData, cbData, encoding, nullptr, &cch))
            return FileFailed("CryptBinaryToStringW", LastErrorResult());
        // One unit more than reported, for the byte-order mark at index 0; the text starts at
        // index 1.
        std::vector<WCHAR> text(SIZE_T(cch) + 1);
        text[0] = 0xFEFF;
        // After this call cch is the number of characters written without the terminator, so mark
        // and terminator together make cch + 1 units.
        if (!CryptBinaryToStringW(pbData, cbData, encoding, text.data() + 1, &cch))
            return FileFailed("CryptBinaryToStringW", LastErrorResult());
        out.resize((SIZE_T(cch) + 1) * sizeof(WCHAR));
        // Each unit goes low byte first, so the file is UTF-16LE on any host; the mark becomes FF
        // FE and the written terminator is kept.
        for (size_t i = 0; i <= cch; ++i) {
            out[2 * i] = BYTE(text[i] & 0xFF);
            out[2 * i + 1] = BYTE(text[i] >> 8);
        }
    } else {
        DWORD cch = 0;
        if (!CryptBinaryToStringA(pbData, cbData, encoding, nullptr, &cch))
            return FileFailed("CryptBinaryToStringA", LastErrorResult());
        // The sizing count includes the terminator; after the second call cch excludes it, and the
        // resize drops it from the file.
        out.resize(SIZE_T(cch) + 1);
        if (!CryptBinaryToStringA(pbData, cbData, encoding, reinterpret_cast<LPSTR>(out.data()), &cch))
            return FileFailed("CryptBinaryToStringA", LastErrorResult());
        out.resize(cch);
    }

    // CREATE_NEW refuses an existing file; only with overwrite and only for ERROR_FILE_EXISTS does
    // a second open replace it.
    HANDLE file = CreateFileW(pwszFileName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && overwrite && GetLastError() == ERROR_FILE_EXISTS)
        file = CreateFileW(pwszFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileFailed("CreateFile", LastErrorResult());
    HRESULT hr = S_OK;
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    if (!disk) {
        hr = FileFailed("GetFileType", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    } else {
        DWORD cbWritten = 0;
        if (!WriteFile(file, out.data(), DWORD(out.size()), &cbWritten, nullptr))
            hr = FileFailed("WriteFile", LastErrorResult());
        else if (cbWritten != out.size())
            hr = FileFailed("WriteFile(cbWritten)", STRSAFE_E_END_OF_FILE);
    }
    CloseHandle(file);
    // A cut-off file would decode as something else later: it goes.
    if (FAILED(hr) && disk) DeleteFileW(pwszFileName);
    return hr;
}

// ---- certificate searches ----

HRESULT findCertByEKU(LPCSTR szEku, PCCERT_CONTEXT *ppCert) {
    if (!ppCert) return E_POINTER;
    // The current user's personal certificate store.
    HCERTSTORE store = CertOpenSystemStoreW(0, W("MY"));
    // Each candidate's subject, issuer, e-mail and UPN are traced before the checks.
    return SearchStore(store, ppCert, [&](PCCERT_CONTEXT cert, HRESULT *stop) {
        LogMessage(W("Checking Certificate Subject: %s"), NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0).c_str());
        LogMessage(W("Checking Certificate Issuer: %s"),
                   NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str());
        LogMessage(W("Checking Email: %s"), NameString(cert, CERT_NAME_EMAIL_TYPE, 0).c_str());
        LogMessage(W("Checking UPN: %s"), NameString(cert, CERT_NAME_UPN_TYPE, 0).c_str());
        // A certificate that has expired or is not yet valid is skipped before any chain is built.
        if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) {
            LogMessage(W("Certificate is invalid"));
            return Visit::Next;
        }
        LogMessage(W("Certificate is valid"));
        bool chainValid = false;
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // The MY store is searched for intermediates too; the base policy must both succeed and
        // report dwError 0.
        if (CertGetCertificateChain(nullptr, cert, nullptr, store, &para, 0, nullptr, &chain)) {
            CERT_CHAIN_POLICY_PARA policy = {};
            policy.cbSize = sizeof policy;
            CERT_CHAIN_POLICY_STATUS status = {};
            status.cbSize = sizeof status;
            chainValid = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status) &&
                         status.dwError == 0;
            CertFreeCertificateChain(chain);
        }
        LogMessage(chainValid ? W("Certificate chain is valid") : W("Certificate chain is not valid!"));
        if (!chainValid) {
            LogMessage(W("Certificate Time or Chain is not valid. Skipping this to the next one."));
            return Visit::Next;
        }
        DWORD cb = 0;
        bool match = false;
        // CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG reads only the certificate's extension, not an EKU
        // property set on the context.
        if (CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &cb)) {
            std::vector<BYTE> buffer;
            try {
                buffer.resize(cb);
            } catch (...) {
                LogMessage(W("Out of Memory"));
                *stop = E_OUTOFMEMORY;
                return Visit::Stop;
            }
            auto *usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
            if (CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &cb)) {
                for (DWORD i = 0; i < usage->cUsageIdentifier && !match; ++i)
                    match = szEku && strcmp(usage->rgpszUsageIdentifier[i], szEku) == 0;
                // No usage list: the system's "good for all uses" answer sets a last error.
                if (usage->cUsageIdentifier == 0 && GetLastError() != 0) match = true;
            }
        } else if (GetLastError() == DWORD(CRYPT_E_NOT_FOUND)) {
            match = true;  // no extension at all: good for all uses
        }
        return match ? Visit::Take : Visit::Next;
    });
}

DWORD verifyCertContext(PCCERT_CONTEXT pCert, LPCSTR szUsage) {
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    // The one-element usage array stays in scope through CertGetCertificateChain, which reads it
    // through para.
    LPSTR usages[1] = {const_cast<LPSTR>(szUsage)};
    if (szUsage) {
        // An AND match with one usage requires the chain to be good for szUsage; a null szUsage
        // requests no usage.
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, pCert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
        DWORD error = GetLastError();
        PrintComError("CertGetCertificateChain", HRESULT_FROM_WIN32(error));
        return error;
    }
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof policy;
    // Validity periods that are not nested inside the issuer's are not counted as an error.
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof status;
    // 0 means accepted; otherwise a Win32 or policy error code, which callers cast to HRESULT.
    DWORD result = 0;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status)) {
        result = GetLastError();
        PrintComError("CertVerifyCertificateChainPolicy", HRESULT_FROM_WIN32(result));
    } else if (status.dwError != 0) {
        result = status.dwError;
        LogMessage(W("Certificate Subject: %s"), NameString(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0).c_str());
        LogMessage(W("Certificate Issuer: %s"),
                   NameString(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str());
        LogCertificateDiagnostic(W("verifyCertContext"), W("enrollment agent certificate rejected by chain policy:"),
                                 pCert);
        // The indexes show which chain and element the policy blamed; LogCertificateChain then
        // lists every element with an error.
        LogMessage(W("verifyCertContext: chainIndex=%ld elementIndex=%ld"), status.lChainIndex, status.lElementIndex);
        LogCertificateChain(W("verifyCertContext"), chain);
        PrintComError("PolicyStatus.dwError", HRESULT(result));
    }
    CertFreeCertificateChain(chain);
    return result;
}

HRESULT findOIDFromTemplateName(LPCWSTR szTemplate, LPSTR *ppszOid) {
    if (!ppszOid) return E_POINTER;
    *ppszOid = nullptr;
    // The template name as a BSTR for CertEnroll; the holder frees it on every return.
    BstrRef name(szTemplate);
    if (!name.get()) {
        PrintComError("SysAllocString", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    ComRef<IX509CertificateRequestPkcs10> request;
    HRESULT hr = Create(CLSID_CX509CertificateRequestPkcs10, request);
    if (FAILED(hr)) {
        PrintComError("CoCreateInstance", hr);
        return hr;
    }
    // Initialising a request from the template name makes CertEnroll look the template up in the
    // user context, which yields its object identifier.
    hr = request->InitializeFromTemplateName(ContextUser, name.get());
    if (FAILED(hr)) {
        PrintComError("InitializeFromTemplateName", hr);
        return hr;
    }
    ComRef<IObjectId> oid;
    hr = request->get_TemplateObjectId(oid.put());
    if (FAILED(hr) || !oid.get()) {
        // A success without an object is reported as not found.
        hr = FAILED(hr) ? hr : CRYPT_E_NOT_FOUND;
        PrintComError("get_TemplateObjectId", hr);
        return hr;
    }
    BstrRef value;
    hr = oid->get_Value(value.put());
    if (FAILED(hr)) {
        PrintComError("get_Value", hr);
        return hr;
    }
    // The identifier is converted into LocalAlloc memory the caller frees with LocalFree; a null
    // value gives "".
    if (!convertWszToSz(ppszOid, OrEmpty(value.get()), -1)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

namespace {

// Whether a time-valid certificate was issued from the template (by name or by its object identifier).
HRESULT MatchesTemplate(PCCERT_CONTEXT cert, LPCWSTR szTemplate, LPCSTR szOid, bool *match) {
    *match = false;
    // The certificate-type extension carries the template's name as a Unicode string, compared
    // without regard to case.
    PCERT_EXTENSION ext = CertFindExtension(szOID_ENROLL_CERTTYPE_EXTENSION, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    if (ext) {
        PCERT_NAME_VALUE value = nullptr;
        DWORD cb = 0;
        // A decode failure ends the whole search with that error.
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_ANY_STRING, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &value, &cb))
            return HRESULT_FROM_WIN32(GetLastError());
        *match = _wcsicmp(reinterpret_cast<LPCWSTR>(value->Value.pbData), szTemplate) == 0;
        LocalFree(value);
        // A name match needs no second look; otherwise the template extension is tried.
        if (*match) return S_OK;
    }
    // The template extension carries the template's identifier, which matches the looked-up one
    // or, so that a template given by its identifier text also matches, the given name.
    ext = CertFindExtension(szOID_CERTIFICATE_TEMPLATE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext) {
        PCERT_TEMPLATE_EXT info = nullptr;
        DWORD cb = 0;
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERTIFICATE_TEMPLATE, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &cb))
            return HRESULT_FROM_WIN32(GetLastError());
        if (info->pszObjId) {
            WString asText = Utf8ToWide(info->pszObjId);
            *match = strcmp(info->pszObjId, szOid) == 0 || _wcsicmp(asText.c_str(), szTemplate) == 0;
        }
        LocalFree(info);
    }
    // A certificate with neither extension, or with no matching one, is no match, still S_OK.
    return S_OK;
}

}  // namespace

HRESULT findCertByTemplate(LPCWSTR szTemplate, PCCERT_CONTEXT *ppCert) {
    if (!ppCert) return E_POINTER;
    *ppCert = nullptr;
    // An empty name fails as not found before any COM work.
    if (!szTemplate || !*szTemplate) {
        PrintComError("findOIDFromTemplateName", CRYPT_E_NOT_FOUND);
        return CRYPT_E_NOT_FOUND;
    }
    LPSTR oid = nullptr;
    HRESULT hr = findOIDFromTemplateName(szTemplate, &oid);
    if (FAILED(hr)) {
        PrintComError("findOIDFromTemplateName", hr);
        return hr;
    }
    // The store is opened inline; SearchStore traces a failed open.
    hr = SearchStore(CertOpenSystemStoreW(0, W("MY")), ppCert, [&](PCCERT_CONTEXT cert, HRESULT *stop) {
        LogMessage(W("Checking Certificate by Template Subject: %s"),
                   NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0).c_str());
        LogMessage(W("Checking Certificate by Template Issuer: %s"),
                   NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str());
        if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) {
            LogMessage(W("Certificate has expired or is not yet valid, skipping: %s"),
                       NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0).c_str());
            return Visit::Next;
        }
        bool match = false;
        // The certificate is already time-valid here, as the template comparison requires.
        HRESULT decode = MatchesTemplate(cert, szTemplate, oid, &match);
        if (FAILED(decode)) {
            PrintComError("CryptDecodeObjectEx", decode);
            *stop = decode;
            return Visit::Stop;
        }
        return match ? Visit::Take : Visit::Next;
    });
    // The identifier from findOIDFromTemplateName is freed after every search, found or not.
    LocalFree(oid);
    return hr;
}

namespace {

// The first byte of the certificate's key usage; false when it has no key-usage extension or it cannot be read.
bool FirstKeyUsageByte(PCCERT_CONTEXT cert, BYTE *usage) {
    PCERT_EXTENSION ext =
        CertFindExtension(szOID_KEY_USAGE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (!ext) return false;
    PCRYPT_BIT_BLOB bits = nullptr;
    DWORD cb = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &bits, &cb)) {
        PrintComError("CryptDecodeObjectEx", HRESULT_FROM_WIN32(GetLastError()));
        return false;
    }
    *usage = bits->cbData ? bits->pbData[0] : 0;
    LocalFree(bits);
    return true;
}

// A certificate without a key-usage extension does not answer for a mask; the search goes on past it.
bool HasKeyUsage(PCCERT_CONTEXT cert, BYTE mask) {
    BYTE usage = 0;
    // Every bit of mask must be set: 0x84 needs both signature and certificate signing, and 0
    // matches any certificate that has the extension.
    return FirstKeyUsageByte(cert, &usage) && (usage & mask) == mask;
}

}  // namespace

HRESULT findCertByKeyUsage(BYTE bKeyUsage, PCCERT_CONTEXT *ppCert) {
    if (!ppCert) return E_POINTER;
    // The visitor never stops the walk; it ends with a take or at the store's end.
    return SearchStore(CertOpenSystemStoreW(0, W("MY")), ppCert, [&](PCCERT_CONTEXT cert, HRESULT *) {
        WString subject = NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0);
        LogMessage(W("Checking Certificate by KeyUsage Subject: %s"), subject.c_str());
        LogMessage(W("Checking Certificate by KeyUsage Issuer: %s"),
                   NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str());
        if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) {
            LogMessage(W("Certificate has expired or is not yet valid, skipping: %s"), subject.c_str());
            return Visit::Next;
        }
        return HasKeyUsage(cert, bKeyUsage) ? Visit::Take : Visit::Next;
    });
}

HRESULT findRootCert(BYTE bKeyUsage, PCCERT_CONTEXT *ppCert) {
    if (!ppCert) return E_POINTER;
    // The local machine's Root store, unlike the searches above, which use the user's MY store.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, W("Root"));
    return SearchStore(store, ppCert, [&](PCCERT_CONTEXT cert, HRESULT *) {
        WString subject = NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0);
        LogMessage(W("Checking Root Certificate Subject: %s"), subject.c_str());
        LogMessage(W("Checking Root Certificate Issuer: %s"),
                   NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG).c_str());
        // Usage is checked before time here, so only a certificate with the usage gets the expiry
        // line.
        if (!HasKeyUsage(cert, bKeyUsage)) return Visit::Next;
        if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) {
            LogMessage(W("Root certificate has expired or is not yet valid, skipping: %s"), subject.c_str());
            return Visit::Next;
        }
        return Visit::Take;
    });
}

// ---- enrolment from a template ----

HRESULT checkEnrollStatus(IX509Enrollment *pEnroll) {
    if (!pEnroll) return E_POINTER;
    ComRef<IX509EnrollmentStatus> status;
    HRESULT hr = pEnroll->get_Status(status.put());
    if (FAILED(hr) || !status.get()) {
        hr = FAILED(hr) ? hr : E_POINTER;
        PrintComError("get_Status", hr);
        return hr;
    }
    EnrollmentEnrollStatus value = EnrollmentEnrollStatus(0);
    HRESULT error = S_OK;
    BstrRef errorText, text;
    // Unlike LogCaDisposition, every getter is checked here, and any failure ends the check with
    // its code.
    if (FAILED(hr = status->get_Status(&value))) {
        PrintComError("get_Status", hr);
        return hr;
    }
    if (FAILED(hr = status->get_Error(&error))) {
        PrintComError("get_Error", hr);
        return hr;
    }
    if (FAILED(hr = status->get_ErrorText(errorText.put()))) {
        PrintComError("get_ErrorText", hr);
        return hr;
    }
    if (FAILED(hr = status->get_Text(text.put()))) {
        PrintComError("get_Text", hr);
        return hr;
    }
    if (value == Enrolled) {
        LogMessage(W("checkEnrollStatus: certificate issued: %s -- %s"), OrEmpty(errorText.get()), OrEmpty(text.get()));
        return S_OK;
    }
    // A pending request brings no certificate now, so it counts as failure.
    if (value == EnrollPended) {
        LogMessage(W("checkEnrollStatus: request is pending (treated as failure): %s -- %s"), OrEmpty(errorText.get()),
                   OrEmpty(text.get()));
        return E_FAIL;
    }
    LogMessage(W("checkEnrollStatus: request failed status=0x%X error=0x%08X: %s -- %s"), DWORD(value), DWORD(error),
               OrEmpty(errorText.get()), OrEmpty(text.get()));
    PrintComError("EnrollError", error);
    return error;
}

HRESULT enrollCertByTemplate(LPCWSTR szTemplate) {
    {
        // The lookup only adds a trace; enrolment goes ahead whatever it finds, and the found
        // certificate is freed at the end of this scope.
        CertRef existing;
        if (SUCCEEDED(findCertByTemplate(szTemplate, existing.put())) && existing.get() &&
            CertVerifyTimeValidity(nullptr, existing.get()->pCertInfo) != 0)
            LogMessage(W("Existing certificate for template '%s' is expired, attempting re-enrollment"),
                       OrEmpty(szTemplate));
    }
    BstrRef name(szTemplate);
    if (!name.get()) {
        PrintComError("SysAllocString", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    ComRef<IX509Enrollment> enroll;
    HRESULT hr = Create(CLSID_CX509Enrollment, enroll);
    if (FAILED(hr)) {
        PrintComError("CoCreateInstance", hr);
        return hr;
    }
    // ContextUser: the request and its certificate belong to the current user.
    hr = enroll->InitializeFromTemplateName(ContextUser, name.get());
    if (FAILED(hr)) {
        PrintComError("InitializeFromTemplateName", hr);
        return hr;
    }
    // Enroll submits the request and installs an issued certificate; on failure the CA's answer is
    // traced before the error.
    hr = enroll->Enroll();
    if (FAILED(hr)) {
        LogMessage(W("Certificate enrollment failed for template '%s'. Verify CA certificate validity and AD PKI "
                     "configuration (certutil -dcinfo)."),
                   OrEmpty(szTemplate));
        LogCaDisposition(W("enrollCertByTemplate"), enroll.get());
        PrintComError("Enroll", hr);
        return hr;
    }
    // A successful Enroll call can still leave the request pending or denied, so the disposition
    // decides the result.
    hr = checkEnrollStatus(enroll.get());
    if (FAILED(hr)) PrintComError("checkEnrollStatus", hr);
    return hr;
}

// ---- the user's enrolment ----

namespace {

// The steps of EnrollUser after the requester name; every object they make goes with the scope.
class UserEnrollment {
public:
    // client and agent are references to the caller's strings and must outlive the object;
    // EnrollUser keeps both in its own scope.
    UserEnrollment(LPCWSTR user, const WString &client, const WString &agent, LPCWSTR requester)
        : user_(user), client_(client), agent_(agent), requester_(requester) {}

    // The steps run in this order and stop at the first failure; each leaves its object in a
    // member for the next step.
    HRESULT Run() {
        HRESULT hr;
        if (FAILED(hr = PrepareKey())) return hr;
        if (FAILED(hr = OpenOrCreateKey())) return hr;
        if (FAILED(hr = BuildRequest())) return hr;
        if (FAILED(hr = SignWithAgent())) return hr;
        return Submit();
    }

private:
    static HRESULT Fail(LPCSTR api, HRESULT hr) {
        PrintComError(api, hr);
        return hr;
    }

    HRESULT PrepareKey() {
        HRESULT hr = Create(CLSID_CX509PrivateKey, key_);
        if (FAILED(hr)) return Fail("CoCreateInstance CX509PrivateKey", hr);
        LogMessage(W("CoCreateInstance CX509PrivateKey done."));
        // put_LegacyCsp(VARIANT_FALSE) selects a CNG key storage provider, here the smart-card one
        // named below.
        if (FAILED(hr = key_->put_LegacyCsp(VARIANT_FALSE))) return Fail("put_LegacyCsp", hr);
        LogMessage(W("set Csp done."));
        BstrRef provider(MS_SCARD_PROV_W);
        if (!provider.get()) return Fail("SysAllocString", E_OUTOFMEMORY);
        if (FAILED(hr = key_->put_ProviderName(provider.get()))) return Fail("put_ProviderName", hr);
        LogMessage(W("set Provider for private key done."));
        BstrRef pin;
        if (FAILED(hr = CardPinBstr(pin))) return Fail("SysAllocString", hr);
        LogMessage(W("set vsc pin."));

        WCHAR reader[READER_BUFFER] = {};
        WCHAR card[READER_BUFFER] = {};
        // With a reader found, the key is bound to that reader; without one the provider picks,
        // and the virtual card state is logged for diagnosis.
        if (AskForCard(reader, READER_BUFFER, card)) {
            BstrRef readerName(reader);
            if (!readerName.get()) return Fail("SysAllocString", E_OUTOFMEMORY);
            if (FAILED(hr = key_->put_ReaderName(readerName.get()))) return Fail("put_ReaderName", hr);
            LogMessage(W("EnrollUser: using reader '%s' card '%s'"), reader, card);
        } else {
            LogMessage(W("EnrollUser: AskForCard found no virtual smart card reader (%s); continuing without an "
                         "explicit reader name."),
                       FormatErrorCodeText(GetLastError()).c_str());
            LogVirtualSmartCardStatus(W("EnrollUser"));
        }

        // The key is a signature key, the spec every key in this file uses.
        if (FAILED(hr = key_->put_KeySpec(XCN_AT_SIGNATURE))) return Fail("put_KeySpec", hr);
        LogMessage(W("set key spec done"));
        // The card PIN and silent mode let the provider open the card without a prompt.
        if (FAILED(hr = key_->put_Pin(pin.get()))) return Fail("put_Pin", hr);
        LogMessage(W("set pin in private key."));
        if (FAILED(hr = key_->put_Silent(VARIANT_TRUE))) return Fail("put_Silent", hr);
        LogMessage(W("set silent mode to true."));
        if (FAILED(hr = key_->put_Length(KEY_LENGTH))) return Fail("put_Length", hr);
        LogMessage(W("set key default length."));
        return S_OK;
    }

    HRESULT OpenOrCreateKey() {
        HRESULT hr;
        WString provider, container;
        // An existing container of the user is reused when it opens; a failed open, or no such
        // container, makes a new key on the card.
        if (FindNewestUserContainerForEnrollment(user_, provider, container) && !container.empty()) {
            BstrRef name(container.c_str());
            if (!name.get()) return Fail("SysAllocString reuse container", E_OUTOFMEMORY);
            if (FAILED(hr = key_->put_ContainerName(name.get()))) return Fail("put_ContainerName", hr);
            hr = key_->Open();
            if (SUCCEEDED(hr)) {
                LogMessage(W("Reusing existing container for enrollment: %s"), container.c_str());
            } else {
                LogMessage(W("Open existing container failed (0x%08X). Creating new key container."), DWORD(hr));
                if (FAILED(hr = key_->Create())) return Fail("pKey->Create after Open failure", hr);
                LogMessage(W("create private key done."));
            }
        } else {
            LogMessage(W("EnrollUser: no reusable container for '%s'; creating a new key container."), user_);
            if (FAILED(hr = key_->Create())) return Fail("pKey->Create", hr);
            LogMessage(W("create private key done."));
        }
        BstrRef name, provName;
        // The names are read back after Open or Create, since Create may choose the container
        // name; a failed read only leaves them empty.
        key_->get_ContainerName(name.put());
        key_->get_ProviderName(provName.put());
        LogMessage(W("EnrollUser: key container '%s' provider '%s'"), OrEmpty(name.get()), OrEmpty(provName.get()));
        // container_ stays empty when the name cannot be read, which turns off the cleanup in
        // Submit.
        if (name.get()) container_ = name.get();
        return S_OK;
    }

    HRESULT BuildRequest() {
        HRESULT hr = Create(CLSID_CX509CertificateRequestPkcs10, pkcs10_);
        if (FAILED(hr)) return Fail("CoCreateInstance CX509CertificateRequestPkcs10", hr);
        LogMessage(W("create CX509CertificateRequestPkcs10 done."));
        // The inner PKCS#10 request gets an empty template name; the template comes with the CMC
        // request below.
        BstrRef none(W(""));
        if (!none.get()) return Fail("SysAllocString", E_OUTOFMEMORY);
        if (FAILED(hr = pkcs10_->InitializeFromPrivateKey(ContextUser, key_.get(), none.get())))
            return Fail("pPkcs10->InitializeFromPrivateKey", hr);
        LogMessage(W("Initialize IX509CertificateRequestPkcs10 from private key."));

        if (FAILED(hr = Create(CLSID_CX509CertificateRequestCmc, cmc_)))
            return Fail("CoCreateInstance CX509CertificateRequestCmc", hr);
        LogMessage(W("Create IX509CertificateRequestCmc done."));
        LogMessage(W("EnrollUser: initializing request from client template '%s'"), client_.c_str());
        BstrRef templ(client_.c_str());
        if (!templ.get()) return Fail("SysAllocString", E_OUTOFMEMORY);
        // The CMC request wraps the PKCS#10 request and takes its settings from the client
        // template.
        if (FAILED(hr = cmc_->InitializeFromInnerRequestTemplateName(pkcs10_.get(), templ.get())))
            return Fail("pCmc->InitializeFromInnerRequestTemplateName", hr);
        LogMessage(W("InitializeFromInnerRequestTemplateName done."));
        BstrRef requester(requester_);
        if (!requester.get()) return Fail("SysAllocString", E_OUTOFMEMORY);
        if (FAILED(hr = cmc_->put_RequesterName(requester.get()))) return Fail("put_RequesterName", hr);
        LogMessage(W("set RequesterName done."));
        return S_OK;
    }

    HRESULT SignWithAgent() {
        LogMessage(W("start finding EA certificate."));
        // The agent certificate is found by the enrollment agent usage in the user's MY store;
        // when none is there, the agent template is enrolled and the search is repeated once.
        HRESULT hr = findCertByEKU(ENROLLMENT_AGENT_EKU, agent_cert_.put());
        if (FAILED(hr)) {
            LogMessage(W("EA certificate not found (hr=0x%08X). Start enrollment of EA template '%s'."), DWORD(hr),
                       agent_.c_str());
            if (FAILED(hr = enrollCertByTemplate(agent_.c_str()))) return Fail("enrollCertByTemplate", hr);
            LogMessage(W("enrollment of EA template done."));
            LogMessage(W("start finding EA template again."));
            if (FAILED(hr = findCertByEKU(ENROLLMENT_AGENT_EKU, agent_cert_.put()))) return Fail("findCertByEKU", hr);
            LogMessage(W("finding EA template again complete."));
        }
        LogMessage(W("EA certificate found: %s"), DescribeCertificate(agent_cert_.get()).c_str());

        LogMessage(W("start verifying cert context."));
        // The chain must be good for the enrollment agent usage; a nonzero code is passed on as
        // the HRESULT.
        DWORD rejected = verifyCertContext(agent_cert_.get(), ENROLLMENT_AGENT_EKU);
        if (rejected != 0) return Fail("verifyCertContext", HRESULT(rejected));
        LogMessage(W("verifying cert context done."));

        // The DER bytes travel inside a BSTR by byte length, matching XCN_CRYPT_STRING_BINARY in
        // Initialize below.
        BstrRef der;
        *der.put() = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(agent_cert_.get()->pbCertEncoded),
                                           agent_cert_.get()->cbCertEncoded);
        if (!der.get()) {
            LogMessage(W("strEACert SysAllocStringByteLen failed."));
            return E_OUTOFMEMORY;
        }
        ComRef<ISignerCertificate> signer;
        if (FAILED(hr = Create(CLSID_CSignerCertificate, signer))) return Fail("CoCreateInstance CSignerCertificate", hr);
        // VARIANT_FALSE picks the user context; VerifyNone leaves the checking to
        // verifyCertContext above.
        if (FAILED(hr = signer->Initialize(VARIANT_FALSE, VerifyNone, XCN_CRYPT_STRING_BINARY, der.get())))
            return Fail("pSignerCertificate->Initialize", hr);
        LogMessage(W("Create ISignerCertificate done."));
        ComRef<ISignerCertificates> signers;
        if (FAILED(hr = cmc_->get_SignerCertificates(signers.put()))) return Fail("pCmc->get_SignerCertificates", hr);
        LogMessage(W("Retrieve ISignerCertificates collection from CMC request done."));
        // Adding the agent's certificate to the collection makes it a signer of the CMC request.
        if (FAILED(hr = signers->Add(signer.get()))) return Fail("pSignerCertificates->Add", hr);
        LogMessage(W("Add EA certificate into ISignerCertificates done."));
        return S_OK;
    }

    HRESULT Submit() {
        ComRef<IX509Enrollment> enroll;
        HRESULT hr = Create(CLSID_CX509Enrollment, enroll);
        if (FAILED(hr)) return Fail("CoCreateInstance CX509Enrollment", hr);
        if (FAILED(hr = enroll->InitializeFromRequest(cmc_.get()))) return Fail("pEnroll->InitializeFromRequest", hr);
        LogMessage(W("Initialize IX509Enrollment done."));
        LogMessage(W("send enroll user request to dc."));
        hr = enroll->Enroll();
        // The disposition is logged before hr is checked, so a failed enrolment shows the CA's
        // answer too.
        LogCaDisposition(W("EnrollUser"), enroll.get());
        if (FAILED(hr)) return Fail("Enroll", hr);
        LogMessage(W("enroll user request completed."));
        // Enroll accepts a request the CA keeps pending; the user's other containers may go only once the new one
        // holds an issued certificate, which Enroll has written to the card by then.
        if (!container_.empty() && EnrollDisposition(enroll.get()) == Enrolled)
            CleanupUserEnrollmentContainers(user_, container_);
        return hr;
    }

    // user_ and requester_ point to EnrollUser's strings, which live as long as that call.
    LPCWSTR user_;
    const WString &client_;
    const WString &agent_;
    LPCWSTR requester_;
    ComRef<IX509PrivateKey> key_;
    ComRef<IX509CertificateRequestPkcs10> pkcs10_;
    ComRef<IX509CertificateRequestCmc> cmc_;
    CertRef agent_cert_;
    // The key container's name as read back after Open or Create; empty means no cleanup.
    WString container_;
};

}  // namespace

HRESULT EnrollUser(LPCWSTR szUserName) {
    // A null user name becomes the empty text.
    LPCWSTR user = OrEmpty(szUserName);
    LogMessage(W("Start user enrollment."));
    PDSROLE_PRIMARY_DOMAIN_INFO_BASIC info = nullptr;
    DWORD status = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic,
                                                     reinterpret_cast<PBYTE *>(&info));
    if (status != ERROR_SUCCESS || !info || !info->DomainNameFlat) {
        DWORD code = status != ERROR_SUCCESS ? status : DWORD(ERROR_INVALID_DATA);
        LogMessage(W("EnrollUser: DsRoleGetPrimaryDomainInformation failed: %s"), FormatErrorCodeText(code).c_str());
        if (info) DsRoleFreeMemory(info);
        // A code already negative passes as an HRESULT unchanged; Win32 codes such as
        // ERROR_INVALID_DATA are wrapped with HRESULT_FROM_WIN32.
        return HRESULT(code) < 0 ? HRESULT(code) : HRESULT_FROM_WIN32(code);
    }
    WCHAR domain[NAME_BUFFER] = {};
    // The name is copied so info can be freed at once.
    StringCchCopyW(domain, NAME_BUFFER, info->DomainNameFlat);
    DsRoleFreeMemory(info);

    LogMessage(W("EnrollUser: user '%s' domain '%s'"), user, domain);
    // Empty or missing settings fall back to the default template names.
    WString client = TemplateSetting("CertificateTemplateClient", DEFAULT_CLIENT_TEMPLATE);
    WString agent = TemplateSetting("CertificateTemplateEnrollment", DEFAULT_ENROLLMENT_TEMPLATE);
    LogMessage(W("Enrollment Template: '%s' Client Template: '%s'"), agent.c_str(), client.c_str());

    WCHAR requester[NAME_BUFFER];
    // A requester longer than 254 characters does not fit and is refused.
    if (FAILED(StringCchPrintfW(requester, NAME_BUFFER, W("%s\\%s"), domain, user))) {
        LogMessage(W("EnrollUser: user name is too long."));
        return E_INVALIDARG;
    }
    WCHAR line[NAME_BUFFER];
    StringCchPrintfW(line, NAME_BUFFER, W("%s"), requester);
    LogMessage(W("Certificate request for user : %s"), line);

    HRESULT hr;
    {
        // Every COM object and BSTR of the enrolment is released when this scope ends, before
        // CoUninitialize below.
        UserEnrollment enrollment(user, client, agent, requester);
        hr = enrollment.Run();
        LogMessage(W("SysFreeString for all."));
    }
    // Runs after the scope, so no COM reference of the enrolment is still held.
    CoUninitialize();
    LogMessage(W("EnrollUser: returning hr=0x%08X (%s)"), DWORD(hr), FAILED(hr) ? W("FAIL") : W("OK"));
    return hr;
}

// ---- the installer's request ----

namespace {

// A key made for a request that came to nothing leaves the card again: every call makes a new one, and the card has
// room for few.
void DeleteCreatedKey(IX509PrivateKey *key) {
    BstrRef container, reader;
    // Without a container name there is nothing to remove.
    if (FAILED(key->get_ContainerName(container.put())) || !container.get() || !*container.get()) return;
    key->get_ReaderName(reader.put());
    WCHAR found[READER_BUFFER] = {};
    WCHAR card[READER_BUFFER] = {};
    // A reader the key reports wins; otherwise the one AskForCard finds, and with neither nothing
    // is removed.
    LPCWSTR readerName = reader.get() && *reader.get() ? reader.get() : nullptr;
    if (!readerName && AskForCard(found, READER_BUFFER, card)) readerName = found;
    if (!readerName) return;
    // The PIN is presented first so that the silent delete below may remove the container; its
    // result is not checked, and a failure shows in the delete's trace.
    PresentCardPin(readerName);
    HCRYPTPROV gone = 0;
    // CRYPT_DELETEKEYSET removes the reader-qualified container and returns no context, so nothing
    // is released.
    if (!CryptAcquireContextW(&gone, ReaderQualifiedName(readerName, container.get()).c_str(), SMARTCARD_PROVIDER_NAME,
                              PROV_RSA_FULL, CRYPT_SILENT | CRYPT_DELETEKEYSET))
        LogMessage(W("SetPromptForUser: could not remove key container '%s': %s"), container.get(),
                   FormatErrorCodeText(GetLastError()).c_str());
}

}  // namespace

HRESULT SetPromptForUser(LPCWSTR szUserName) {
    WCHAR user[NAME_BUFFER];
    // The name is copied into a fixed buffer; more than 254 characters is refused.
    if (FAILED(StringCchCopyW(user, NAME_BUFFER, OrEmpty(szUserName)))) {
        LogMessage(W("SetPromptForUser: user name is too long."));
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    {
        // Traces the failing step and keeps its code in hr; each step breaks out right after
        // calling it.
        auto fail = [&hr](LPCSTR api, HRESULT code) {
            PrintComError(api, code);
            hr = code;
            return code;
        };
        ComRef<IX509PrivateKey> key;
        ComRef<IX509CertificateRequestPkcs10> pkcs10;
        ComRef<IX509CertificateRequestCmc> cmc;
        ComRef<ISignerCertificate> signer;
        ComRef<ISignerCertificates> signers;
        ComRef<IX509Enrollment> enroll;
        BstrRef provider(MS_SCARD_PROV_W), none(W("")), requester(user), pin;
        HRESULT step = S_OK;
        do {
            // The three allocations and the PIN conversion are checked together; any miss is
            // reported as out of memory.
            if (!provider.get() || !none.get() || !requester.get() || FAILED(CardPinBstr(pin))) {
                fail("SysAllocString", E_OUTOFMEMORY);
                break;
            }
            if (FAILED(step = Create(CLSID_CX509PrivateKey, key))) { fail("CoCreateInstance", step); break; }
            if (FAILED(step = key->put_LegacyCsp(VARIANT_FALSE))) { fail("put_LegacyCsp", step); break; }
            if (FAILED(step = key->put_ProviderName(provider.get()))) { fail("put_ProviderName", step); break; }
            if (FAILED(step = key->put_KeySpec(XCN_AT_SIGNATURE))) { fail("put_KeySpec", step); break; }
            if (FAILED(step = key->put_Pin(pin.get()))) { fail("put_Pin", step); break; }
            if (FAILED(step = key->put_Silent(VARIANT_TRUE))) { fail("put_Silent", step); break; }
            if (FAILED(step = key->put_Length(KEY_LENGTH))) { fail("put_Length", step); break; }
            // Create makes a new key container on the card on every call; a later failure removes
            // it again below.
            if (FAILED(step = key->Create())) { fail("Create", step); break; }
            if (FAILED(step = Create(CLSID_CX509CertificateRequestPkcs10, pkcs10))) { fail("CoCreateInstance", step); break; }
            if (FAILED(step = pkcs10->InitializeFromPrivateKey(ContextUser, key.get(), none.get()))) {
                fail("pPkcs10->InitializeFromPrivateKey", step);
                break;
            }
            if (FAILED(step = Create(CLSID_CX509CertificateRequestCmc, cmc))) { fail("CoCreateInstance", step); break; }
            // This request has no template; the CMC request wraps the PKCS#10 request as it is.
            if (FAILED(step = cmc->InitializeFromInnerRequest(pkcs10.get()))) { fail("InitializeFromInnerRequest", step); break; }
            if (FAILED(step = cmc->put_RequesterName(requester.get()))) { fail("put_RequesterName", step); break; }
            if (FAILED(step = Create(CLSID_CSignerCertificate, signer))) { fail("CoCreateInstance", step); break; }
            if (FAILED(step = cmc->get_SignerCertificates(signers.put()))) { fail("get_SignerCertificates", step); break; }
            if (FAILED(step = signers->Add(signer.get()))) { fail("Add", step); break; }
            if (FAILED(step = Create(CLSID_CX509Enrollment, enroll))) { fail("CoCreateInstance", step); break; }
            if (FAILED(step = enroll->InitializeFromRequest(cmc.get()))) { fail("InitializeFromRequest", step); break; }
            if (FAILED(step = enroll->Enroll())) { fail("Enroll", step); break; }
        } while (false);
        // Only after a failure and only when a key object exists is the created container removed.
        if (FAILED(hr) && key.get()) DeleteCreatedKey(key.get());
    }
    // As in EnrollUser, this runs after the scope that released the COM objects.
    CoUninitialize();
    return hr;
}
