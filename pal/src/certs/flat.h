// How the certificate functions hand results back: the CryptoAPI output protocol in one place (give), and the
// layout of a structure with everything it points to in one buffer (Flat).
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "pal/certencode.h"
#include "wide_string.h"

namespace pal::certs {

// Lays a structure out in one buffer: the structure first, then what it points to, each piece aligned for its type.
// The same code runs twice: measuring (base null: every piece gets zeroed scratch memory of its own, so the code
// writes the same way and the pointers it stores are never used) and writing at base.
class Flat {
public:
    explicit Flat(BYTE *base = nullptr) : base_(base) {}
    Flat(const Flat &) = delete;
    Flat &operator=(const Flat &) = delete;

    template <class T> T *take(size_t count = 1) { return static_cast<T *>(raw(sizeof(T) * count, alignof(T))); }
    // Copies; null for an empty piece.
    BYTE *bytes(std::string_view s) {
        if (s.empty()) return nullptr;
        BYTE *p = static_cast<BYTE *>(raw(s.size(), 1));
        std::memcpy(p, s.data(), s.size());
        return p;
    }
    // Copies with a terminator.
    LPSTR str(std::string_view s) {
        char *p = static_cast<char *>(raw(s.size() + 1, 1));
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = 0;
        return p;
    }
    LPWSTR wstr(WStringView s) {
        WCHAR *p = static_cast<WCHAR *>(raw((s.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
        std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
        p[s.size()] = 0;
        return p;
    }
    void blob(CRYPT_DATA_BLOB *b, std::string_view s) {
        b->cbData = static_cast<DWORD>(s.size());
        b->pbData = bytes(s);
    }
    size_t size() const { return at_; }

private:
    void *raw(size_t n, size_t align) {
        at_ = (at_ + align - 1) / align * align;
        void *p;
        if (base_) {
            p = base_ + at_;
        } else {
            scratch_.push_back(std::make_unique<BYTE[]>(n ? n : 1));
            p = scratch_.back().get();
        }
        at_ += n;
        return p;
    }
    BYTE *base_;
    size_t at_ = 0;
    std::vector<std::unique_ptr<BYTE[]>> scratch_;
};

// Where a result goes.
struct Out {
    void *buf;       // the caller's buffer; with alloc, where the address of a new buffer goes
    DWORD *pcb;      // in: the buffer's size; out: the result's size
    bool alloc = false;
    PFN_CRYPT_ALLOC alloc_fn = nullptr;  // with alloc: the caller's allocator (null: LocalAlloc)
};

// The CryptoAPI output protocol. lay(Flat&) lays the result out; it runs once to measure and once to write.
//   no pcb: E_INVALIDARG.
//   alloc: a new buffer from the caller's allocator (else LocalAlloc, freed with LocalFree) holds the result;
//          its address goes to *(void **)buf (null on failure) and its size to *pcb.
//   no buf: *pcb = the size; TRUE.
//   *pcb smaller than the size: *pcb = the size, ERROR_MORE_DATA, FALSE, nothing written.
//   else: the result is written at buf, *pcb = its size; TRUE.
// The last error is set on failure only.
template <class Lay> BOOL give(const Out &o, Lay &&lay) {
    if (!o.pcb || (o.alloc && !o.buf)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    size_t need;
    {
        Flat measure;
        lay(measure);
        need = measure.size();
    }
    if (need > 0xFFFFFFFFu) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
        return FALSE;
    }
    if (o.alloc) {
        *static_cast<void **>(o.buf) = nullptr;
        void *p = o.alloc_fn ? o.alloc_fn(need ? need : 1) : LocalAlloc(LMEM_FIXED, need ? need : 1);
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memset(p, 0, need);
        Flat write(static_cast<BYTE *>(p));
        lay(write);
        *static_cast<void **>(o.buf) = p;
        *o.pcb = static_cast<DWORD>(need);
        return TRUE;
    }
    if (!o.buf) {
        *o.pcb = static_cast<DWORD>(need);
        return TRUE;
    }
    if (*o.pcb < need) {
        *o.pcb = static_cast<DWORD>(need);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memset(o.buf, 0, need);
    Flat write(static_cast<BYTE *>(o.buf));
    lay(write);
    *o.pcb = static_cast<DWORD>(need);
    return TRUE;
}

// Plain bytes through the same protocol.
inline BOOL give_bytes(const Out &o, std::string_view bytes) {
    return give(o, [&](Flat &f) { f.bytes(bytes); });
}

}  // namespace pal::certs
