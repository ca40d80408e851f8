// Shared pieces of the fuzz targets: each target is one LLVMFuzzerTestOneInput over one parser of outside
// bytes, linked either with libFuzzer (scripts/fuzz.sh) or with replay_main.cpp, which runs the kept corpus
// and regression inputs in the ordinary test build.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "pal/core.h"

namespace twfuzz {

// The parsers log through the trace log, which reads its switch from the machine's registry: without a
// machine that read fails at once, so no input writes files and no run depends on the caller's machine.
inline void DetachFromMachine() {
    unsetenv("PAL_ROOT");
    PalResetProcessState();
}

// A heap copy of exactly the input, so that the address sanitizer sees a read one byte past its end. new[]
// keeps the start aligned as an allocator's block is.
inline std::unique_ptr<BYTE[]> ExactCopy(const uint8_t *data, size_t size) {
    std::unique_ptr<BYTE[]> copy(new BYTE[size ? size : 1]);
    if (size) memcpy(copy.get(), data, size);
    return copy;
}

// Reads every byte of a range the parser handed out, as its user would; an out-of-bounds range shows up.
inline void Touch(const void *p, size_t bytes) {
    volatile BYTE sink = 0;
    const BYTE *b = static_cast<const BYTE *>(p);
    for (size_t i = 0; i < bytes; ++i) sink = sink ^ b[i];
    (void)sink;
}

// Reads the characters of a counted text through WCHAR, as its user would: a misaligned text shows up.
inline void TouchText(const UNICODE_STRING &s) {
    volatile WCHAR sink = 0;
    for (size_t i = 0; i < s.Length / sizeof(WCHAR); ++i) sink = sink ^ s.Buffer[i];
    (void)sink;
}

}  // namespace twfuzz
