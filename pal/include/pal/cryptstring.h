// Bytes as text and back (wincrypt.h): CryptBinaryToString and CryptStringToBinary in the Base64 and hex forms.
//
// Forms (the low 16 bits of dwFlags):
//   CRYPT_STRING_BASE64               Base64 in lines of 64 characters, each ended by CR LF (the last one too)
//   CRYPT_STRING_BASE64HEADER         the same between "-----BEGIN CERTIFICATE-----" and "-----END CERTIFICATE-----"
//                                     lines; BASE64REQUESTHEADER with "NEW CERTIFICATE REQUEST", BASE64X509CRLHEADER
//                                     with "X509 CRL"
//   CRYPT_STRING_HEX                  lower-case hex bytes separated by a blank, 16 to a line with two blanks after
//                                     the eighth, each line ended by CR LF
//   CRYPT_STRING_HEXRAW               lower-case hex without blanks, then CR LF
//   CRYPT_STRING_BINARY               the bytes themselves (CryptBinaryToStringA only)
// CRYPT_STRING_NOCRLF leaves every line break out, CRYPT_STRING_NOCR writes LF alone. HEXASCII, HEXADDR and
// HEXASCIIADDR are not built (ERROR_INVALID_PARAMETER).
//
// CryptBinaryToString: pszString NULL gives in *pcchString the characters needed with the terminator; a buffer
// shorter than that gets ERROR_MORE_DATA with that count, nothing written; otherwise the text is written, terminated,
// and *pcchString is its length without the terminator. CRYPT_STRING_BINARY counts bytes and writes no terminator.
// Null pcchString, or null bytes with a count: ERROR_INVALID_PARAMETER.
//
// CryptStringToBinary: cchString 0 means the text is terminated. Decoding skips blanks, tabs, CR and LF between
// characters; a header form needs a "-----BEGIN ...-----" line (any label) and reads up to its "-----END" line.
// CRYPT_STRING_BASE64_ANY tries the header form and then plain Base64; CRYPT_STRING_ANY also takes the text as the
// bytes; CRYPT_STRING_HEX_ANY and HEXRAW read as HEX. pbBinary NULL gives the size in *pcbBinary; a short buffer
// ERROR_MORE_DATA with the size; otherwise the bytes and their count. *pdwSkip (optional) gets the characters before
// the header line (0 without one), *pdwFlags (optional) the form that decoded. Text that is no such form:
// ERROR_INVALID_DATA; null text or pcbBinary: ERROR_INVALID_PARAMETER.
//
// Last error: set on failure only.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#define CRYPT_STRING_BASE64HEADER 0x00000000
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_BINARY 0x00000002
#define CRYPT_STRING_BASE64REQUESTHEADER 0x00000003
#define CRYPT_STRING_HEX 0x00000004
#define CRYPT_STRING_HEXASCII 0x00000005
#define CRYPT_STRING_BASE64_ANY 0x00000006
#define CRYPT_STRING_ANY 0x00000007
#define CRYPT_STRING_HEX_ANY 0x00000008
#define CRYPT_STRING_BASE64X509CRLHEADER 0x00000009
#define CRYPT_STRING_HEXADDR 0x0000000a
#define CRYPT_STRING_HEXASCIIADDR 0x0000000b
#define CRYPT_STRING_HEXRAW 0x0000000c
#define CRYPT_STRING_STRICT 0x20000000
#define CRYPT_STRING_NOCRLF 0x40000000
#define CRYPT_STRING_NOCR 0x80000000

PALAPI BOOL CryptBinaryToStringA(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                                 DWORD *pcchString);
PALAPI BOOL CryptBinaryToStringW(const BYTE *pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                                 DWORD *pcchString);
PALAPI BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                 DWORD *pdwSkip, DWORD *pdwFlags);
PALAPI BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE *pbBinary, DWORD *pcbBinary,
                                 DWORD *pdwSkip, DWORD *pdwFlags);

#define CryptBinaryToString CryptBinaryToStringW
#define CryptStringToBinary CryptStringToBinaryW
