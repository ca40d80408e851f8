// The directory (ADSI over LDAP): ADsOpenObject binds to the joined domain ("LDAP://corp.example.com",
// "LDAP://DC01.corp.example.com/DC=corp,DC=example,DC=com", ...) and gives an IDirectorySearch over the domain's
// user accounts. Filters follow RFC 4515 (and/or/not, equality with '*' wildcards, presence, \XX escapes); a user
// has objectClass top/person/organizationalPerson/user, objectCategory person, sAMAccountName, userPrincipalName
// (when set), cn, name, distinguishedName (CN=<name>,CN=Users,DC=...), objectSid, userAccountControl and ADsPath.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"
#include "pal/com.h"

// ADSI results.
#define E_ADS_BAD_PATHNAME _HR(0x80005000L)
#define E_ADS_INVALID_DOMAIN_OBJECT _HR(0x80005001L)
#define E_ADS_INVALID_USER_OBJECT _HR(0x80005002L)
#define E_ADS_INVALID_COMPUTER_OBJECT _HR(0x80005003L)
#define E_ADS_UNKNOWN_OBJECT _HR(0x80005004L)
#define E_ADS_PROPERTY_NOT_SET _HR(0x80005005L)
#define E_ADS_PROPERTY_NOT_SUPPORTED _HR(0x80005006L)
#define E_ADS_PROPERTY_INVALID _HR(0x80005007L)
#define E_ADS_BAD_PARAMETER _HR(0x80005008L)
#define E_ADS_OBJECT_UNBOUND _HR(0x80005009L)
#define E_ADS_PROPERTY_NOT_MODIFIED _HR(0x8000500AL)
#define E_ADS_PROPERTY_MODIFIED _HR(0x8000500BL)
#define E_ADS_CANT_CONVERT_DATATYPE _HR(0x8000500CL)
#define E_ADS_PROPERTY_NOT_FOUND _HR(0x8000500DL)
#define E_ADS_OBJECT_EXISTS _HR(0x8000500EL)
#define E_ADS_SCHEMA_VIOLATION _HR(0x8000500FL)
#define E_ADS_COLUMN_NOT_SET _HR(0x80005010L)
#define S_ADS_ERRORSOCCURRED _HR(0x00005011L)
#define S_ADS_NOMORE_ROWS _HR(0x00005012L)
#define S_ADS_NOMORE_COLUMNS _HR(0x00005013L)
#define E_ADS_INVALID_FILTER _HR(0x80005014L)

typedef enum {
    ADSTYPE_INVALID = 0,
    ADSTYPE_DN_STRING,
    ADSTYPE_CASE_EXACT_STRING,
    ADSTYPE_CASE_IGNORE_STRING,
    ADSTYPE_PRINTABLE_STRING,
    ADSTYPE_NUMERIC_STRING,
    ADSTYPE_BOOLEAN,
    ADSTYPE_INTEGER,
    ADSTYPE_OCTET_STRING,
    ADSTYPE_UTC_TIME,
    ADSTYPE_LARGE_INTEGER,
    ADSTYPE_PROV_SPECIFIC,
    ADSTYPE_OBJECT_CLASS,
    ADSTYPE_CASEIGNORE_LIST,
    ADSTYPE_OCTET_LIST,
    ADSTYPE_PATH,
    ADSTYPE_POSTALADDRESS,
    ADSTYPE_TIMESTAMP,
    ADSTYPE_BACKLINK,
    ADSTYPE_TYPEDNAME,
    ADSTYPE_HOLD,
    ADSTYPE_NETADDRESS,
    ADSTYPE_REPLICAPOINTER,
    ADSTYPE_FAXNUMBER,
    ADSTYPE_EMAIL,
    ADSTYPE_NT_SECURITY_DESCRIPTOR,
    ADSTYPE_UNKNOWN,
    ADSTYPE_DN_WITH_BINARY,
    ADSTYPE_DN_WITH_STRING
} ADSTYPEENUM;
typedef ADSTYPEENUM ADSTYPE;

typedef LPWSTR ADS_DN_STRING, *PADS_DN_STRING;
typedef LPWSTR ADS_CASE_EXACT_STRING, *PADS_CASE_EXACT_STRING;
typedef LPWSTR ADS_CASE_IGNORE_STRING, *PADS_CASE_IGNORE_STRING;
typedef LPWSTR ADS_PRINTABLE_STRING, *PADS_PRINTABLE_STRING;
typedef LPWSTR ADS_NUMERIC_STRING, *PADS_NUMERIC_STRING;
typedef DWORD ADS_BOOLEAN, *LPNDS_BOOLEAN;
typedef DWORD ADS_INTEGER, *PADS_INTEGER;
typedef SYSTEMTIME ADS_UTC_TIME, *PADS_UTC_TIME;
typedef LARGE_INTEGER ADS_LARGE_INTEGER, *PADS_LARGE_INTEGER;
typedef LPWSTR ADS_OBJECT_CLASS, *PADS_OBJECT_CLASS;

typedef struct {
    DWORD dwLength;
    LPBYTE lpValue;
} ADS_OCTET_STRING, *PADS_OCTET_STRING;

typedef struct {
    DWORD dwLength;
    LPBYTE lpValue;
} ADS_PROV_SPECIFIC, *PADS_PROV_SPECIFIC, ADS_NT_SECURITY_DESCRIPTOR, *PADS_NT_SECURITY_DESCRIPTOR;

typedef struct _adsvalue {
    ADSTYPE dwType;
    union {
        ADS_DN_STRING DNString;
        ADS_CASE_EXACT_STRING CaseExactString;
        ADS_CASE_IGNORE_STRING CaseIgnoreString;
        ADS_PRINTABLE_STRING PrintableString;
        ADS_NUMERIC_STRING NumericString;
        ADS_BOOLEAN Boolean;
        ADS_INTEGER Integer;
        ADS_OCTET_STRING OctetString;
        ADS_UTC_TIME UTCTime;
        ADS_LARGE_INTEGER LargeInteger;
        ADS_OBJECT_CLASS ClassName;
        ADS_PROV_SPECIFIC ProviderSpecific;
        ADS_NT_SECURITY_DESCRIPTOR SecurityDescriptor;
    };
} ADSVALUE, *PADSVALUE, *LPADSVALUE;

typedef HANDLE ADS_SEARCH_HANDLE, *PADS_SEARCH_HANDLE;

typedef struct ads_search_column {
    LPWSTR pszAttrName;
    ADSTYPE dwADsType;
    PADSVALUE pADsValues;
    DWORD dwNumValues;
    HANDLE hReserved;
} ADS_SEARCH_COLUMN, *PADS_SEARCH_COLUMN;

typedef enum {
    ADS_SEARCHPREF_ASYNCHRONOUS = 0,
    ADS_SEARCHPREF_DEREF_ALIASES,
    ADS_SEARCHPREF_SIZE_LIMIT,
    ADS_SEARCHPREF_TIME_LIMIT,
    ADS_SEARCHPREF_ATTRIBTYPES_ONLY,
    ADS_SEARCHPREF_SEARCH_SCOPE,
    ADS_SEARCHPREF_TIMEOUT,
    ADS_SEARCHPREF_PAGESIZE,
    ADS_SEARCHPREF_PAGED_TIME_LIMIT,
    ADS_SEARCHPREF_CHASE_REFERRALS,
    ADS_SEARCHPREF_SORT_ON,
    ADS_SEARCHPREF_CACHE_RESULTS,
    ADS_SEARCHPREF_DIRSYNC,
    ADS_SEARCHPREF_TOMBSTONE,
    ADS_SEARCHPREF_VLV,
    ADS_SEARCHPREF_ATTRIBUTE_QUERY,
    ADS_SEARCHPREF_SECURITY_MASK,
    ADS_SEARCHPREF_DIRSYNC_FLAG,
    ADS_SEARCHPREF_EXTENDED_DN
} ADS_SEARCHPREF_ENUM;

typedef enum { ADS_SCOPE_BASE = 0, ADS_SCOPE_ONELEVEL = 1, ADS_SCOPE_SUBTREE = 2 } ADS_SCOPEENUM;

typedef enum {
    ADS_STATUS_S_OK = 0,
    ADS_STATUS_INVALID_SEARCHPREF,
    ADS_STATUS_INVALID_SEARCHPREFVALUE
} ADS_STATUSENUM;
typedef ADS_STATUSENUM ADS_STATUS, *PADS_STATUS;

typedef struct ads_searchpref_info {
    ADS_SEARCHPREF_ENUM dwSearchPref;
    ADSVALUE vValue;
    ADS_STATUS dwStatus;
} ADS_SEARCHPREF_INFO, *PADS_SEARCHPREF_INFO, *LPADS_SEARCHPREF_INFO;

typedef enum {
    ADS_SECURE_AUTHENTICATION = 0x1,
    ADS_USE_ENCRYPTION = 0x2,
    ADS_USE_SSL = 0x2,
    ADS_READONLY_SERVER = 0x4,
    ADS_PROMPT_CREDENTIALS = 0x8,
    ADS_NO_AUTHENTICATION = 0x10,
    ADS_FAST_BIND = 0x20,
    ADS_USE_SIGNING = 0x40,
    ADS_USE_SEALING = 0x80,
    ADS_USE_DELEGATION = 0x100,
    ADS_SERVER_BIND = 0x200,
    ADS_NO_REFERRAL_CHASING = 0x400,
    ADS_AUTH_RESERVED = (int)0x80000000
} ADS_AUTHENTICATION_ENUM;

DEFINE_GUID(IID_IDirectorySearch, 0x109ba8ec, 0x92f0, 0x11d0, 0xa7, 0x90, 0x00, 0xc0, 0x4f, 0xd8, 0xd5, 0xa8);

MIDL_INTERFACE("109ba8ec-92f0-11d0-a790-00c04fd8d5a8")
IDirectorySearch : public IUnknown {
public:
    // Scope (base, one level, subtree), size limit and the paging/timeout preferences (accepted, not needed here).
    virtual HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) = 0;
    // dwNumberAttributes (DWORD)-1 asks for every attribute. A filter that does not parse gives E_ADS_INVALID_FILTER.
    virtual HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR pszSearchFilter, LPWSTR *pAttributeNames,
                                                    DWORD dwNumberAttributes, PADS_SEARCH_HANDLE phSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE phSearchResult) = 0;
    // S_OK on a row, S_ADS_NOMORE_ROWS past the last.
    virtual HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE hSearchResult) = 0;
    // *ppszColumnName is freed with FreeADsMem; S_ADS_NOMORE_COLUMNS after the last.
    virtual HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE hSearchResult, LPWSTR *ppszColumnName) = 0;
    // E_ADS_COLUMN_NOT_SET when the row has no such attribute (or it was not asked for); release with FreeColumn.
    virtual HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName,
                                                PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN pSearchColumn) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE hSearchResult) = 0;
};
PAL_DECLARE_UUIDOF_GUID(IDirectorySearch, IID_IDirectorySearch);

// Binds to an object of the directory. Paths: "LDAP://<domain or DC>[/<DN>]", "LDAP://<DN>", "GC://...". A
// machine not joined to a domain gives HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN); an unreachable or unknown
// server HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN) (0x8007203A); a path of another provider E_ADS_BAD_PATHNAME.
// Interfaces: IDirectorySearch, IUnknown.
PALAPI HRESULT ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwReserved,
                             REFIID riid, void **ppObject);
PALAPI HRESULT ADsGetObject(LPCWSTR lpszPathName, REFIID riid, VOID **ppObject);
PALAPI LPVOID AllocADsMem(DWORD cb);
PALAPI BOOL FreeADsMem(LPVOID pMem);
PALAPI LPWSTR AllocADsStr(LPCWSTR pStr);
PALAPI BOOL FreeADsStr(LPWSTR pStr);
