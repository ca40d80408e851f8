// IStream over a global memory block (CreateStreamOnHGlobal), and the global-memory calls it needs beyond
// GlobalAlloc/GlobalFree: blocks are fixed malloc blocks whose handle is their address.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "pal/gdi.h"
#include "internal/com_object.h"

namespace {
// Larger blocks are refused rather than attempted.
const uint64_t kMaxBlock = 0x7FFFFFFFull;
}  // namespace

// The usable size malloc reports, which can exceed what was requested; a stream over a supplied
// block takes it as its starting length.
PALAPI SIZE_T GlobalSize(HGLOBAL hMem) {
    if (!hMem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return malloc_usable_size(hMem);
}

PALAPI HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
    if (!hMem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (uFlags & GMEM_MODIFY) return hMem;  // only flags change; fixed blocks have none to change
    if (dwBytes > kMaxBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t old_size = malloc_usable_size(hMem);
    // A zero request still reallocates to 1 byte, so a live block comes back; on failure realloc
    // leaves hMem as it was.
    void *p = realloc(hMem, dwBytes ? dwBytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Bytes up to the old usable size keep their contents; only the new tail is zeroed.
    if ((uFlags & GMEM_ZEROINIT) && dwBytes > old_size) memset(static_cast<BYTE *>(p) + old_size, 0, dwBytes - old_size);
    return p;
}

namespace {

// The block and its logical size, shared by a stream and its clones.
struct Block {
    // Guards h, size and the position of every stream sharing the block, so one lock orders them
    // all.
    std::mutex m;
    HGLOBAL h = nullptr;
    // The stream's logical length, which can be smaller than the memory behind h; reads stop here.
    uint64_t size = 0;
    bool delete_on_release = false;
    // Runs when the last stream or clone holding the block is released.
    ~Block() {
        if (delete_on_release) GlobalFree(h);
    }
    // Caller holds m.
    bool resize(uint64_t n) {
        if (n > kMaxBlock) return false;
        // Memory grows only when the new size passes what is allocated; shrinking lowers size and
        // keeps the block.
        if (n > GlobalSize(h)) {
            HGLOBAL grown = GlobalReAlloc(h, size_t(n), GMEM_MOVEABLE);
            if (!grown) return false;
            // The block may move, so h is replaced; other streams take h only while holding m.
            h = grown;
        }
        size = n;
        return true;
    }
};

// GetHGlobalFromStream finds its own streams through com::impl_of.
class HGlobalStream final : public pal::com::Object<IStream, ISequentialStream> {
public:
    HGlobalStream(std::shared_ptr<Block> block, uint64_t pos) : block_(std::move(block)), pos_(pos) {}

    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(block_->m);
        // A position at or past the end copies nothing and still returns S_OK with a count of
        // zero.
        uint64_t n = pos_ < block_->size ? block_->size - pos_ : 0;
        if (n > cb) n = cb;
        if (n) memcpy(pv, static_cast<BYTE *>(block_->h) + pos_, size_t(n));
        pos_ += n;
        if (pcbRead) *pcbRead = ULONG(n);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(block_->m);
        if (pos_ + cb > block_->size && !block_->resize(pos_ + cb)) return STG_E_MEDIUMFULL;
        if (cb) memcpy(static_cast<BYTE *>(block_->h) + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newpos) override {
        std::lock_guard<std::mutex> g(block_->m);
        int64_t base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = int64_t(pos_); break;
        case STREAM_SEEK_END: base = int64_t(block_->size); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        int64_t to;
        // Overflow or a negative result is refused; a position past the end is accepted, and a
        // later Write grows the block up to it.
        if (__builtin_add_overflow(base, move.QuadPart, &to) || to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = uint64_t(to);
        if (newpos) newpos->QuadPart = pos_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        std::lock_guard<std::mutex> g(block_->m);
        return block_->resize(size.QuadPart) ? S_OK : STG_E_MEDIUMFULL;
    }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream *to, ULARGE_INTEGER cb, ULARGE_INTEGER *pcbRead,
                                     ULARGE_INTEGER *pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!to) return STG_E_INVALIDPOINTER;
        uint64_t done_read = 0, done_written = 0;
        BYTE chunk[16384];
        HRESULT hr = S_OK;
        while (done_read < cb.QuadPart) {
            ULONG want = ULONG(cb.QuadPart - done_read < sizeof(chunk) ? cb.QuadPart - done_read : sizeof(chunk));
            ULONG got = 0, put = 0;
            // Read takes and drops our lock before to->Write runs; std::mutex is not recursive, so
            // a clone's Write locking the same mutex while it was held would deadlock.
            Read(chunk, want, &got);  // outside `to`'s calls: it may be a clone sharing our block
            // The copy ends when data runs out, even if cb asked for more.
            if (got == 0) break;
            done_read += got;
            hr = to->Write(chunk, got, &put);
            done_written += put;
            if (FAILED(hr)) break;
        }
        if (pcbRead) pcbRead->QuadPart = done_read;
        if (pcbWritten) pcbWritten->QuadPart = done_written;
        return hr;
    }

    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG *st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(block_->m);
        memset(st, 0, sizeof(*st));
        st->type = STGTY_STREAM;
        // Reports the logical size, not the allocated GlobalSize.
        st->cbSize.QuadPart = block_->size;
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IStream **out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        // The clone shares the block and starts at this stream's position, read under the lock;
        // afterwards the two positions move independently.
        std::lock_guard<std::mutex> g(block_->m);
        *out = new HGlobalStream(block_, pos_);
        return S_OK;
    }

    HGLOBAL handle() {
        // Locked because a Write or SetSize through another stream on the block may replace h.
        std::lock_guard<std::mutex> g(block_->m);
        return block_->h;
    }

private:
    ~HGlobalStream() = default;

    std::shared_ptr<Block> block_;
    uint64_t pos_;  // guarded by block_->m
};

}  // namespace

PALAPI HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM *ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    auto block = std::make_shared<Block>();
    if (hGlobal) {
        block->h = hGlobal;
        // A supplied block starts with its usable size as its length, and is freed on the last
        // release only when fDeleteOnRelease is set.
        block->size = GlobalSize(hGlobal);
    } else {
        // Without a block a new empty one is made, and the stream starts at length 0.
        block->h = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!block->h) return E_OUTOFMEMORY;
    }
    block->delete_on_release = fDeleteOnRelease != FALSE;
    *ppstm = new HGlobalStream(std::move(block), 0);
    return S_OK;
}

PALAPI HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL *phglobal) {
    if (phglobal) *phglobal = nullptr;
    if (!pstm || !phglobal) return E_INVALIDARG;
    HGlobalStream *s = pal::com::impl_of<HGlobalStream>(pstm);
    if (!s) return E_INVALIDARG;
    *phglobal = s->handle();
    s->Release();
    return S_OK;
}
