// Credential providers (credentialprovider.h): the usage scenarios, serialization record, field descriptors,
// states and options, and the COM interfaces between LogonUI and providers, credentials and filters.
#pragma once

#include <windows.h>

// This copy also stands in for the Windows SDK's when the system's code is compiled against MinGW-w64's
// Windows headers, which have no credentialprovider.h. There MIDL_INTERFACE's uuid is the interface's only
// IID (nothing is linked), and PROPERTYKEY comes from the Windows headers.
#ifndef PAL_DECLARE_UUIDOF
#include <propkeydef.h>
// Expands each use below to an empty compile-time assertion that needs the trailing semicolon the
// uses carry, so they stay valid declarations at namespace scope. Being variadic, it takes the
// GUID text without ever reading it.
#define PAL_DECLARE_UUIDOF(type, ...) static_assert(true)
#endif

#ifndef PAL_CREDENTIAL_PROVIDER_TYPES_DEFINED
#define PAL_CREDENTIAL_PROVIDER_TYPES_DEFINED

#ifndef PAL_BYTE_DEFINED
#define PAL_BYTE_DEFINED
// The element type of rgbSerialization. The guard keeps a second header that sets PAL_BYTE_DEFINED
// from declaring it again.
typedef unsigned char byte;  // rpcndr.h
#endif

// Fixed numbers that LogonUI passes to SetUsageScenario. A zero-filled value reads as
// CPUS_INVALID, so a scenario that was never set is never mistaken for logon.
typedef enum _CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON = 1,
    CPUS_UNLOCK_WORKSTATION = 2,
    CPUS_CHANGE_PASSWORD = 3,
    CPUS_CREDUI = 4,
    CPUS_PLAP = 5
} CREDENTIAL_PROVIDER_USAGE_SCENARIO;

// The only length this record carries is cbSerialization. Any reader of the packed logon in
// rgbSerialization must therefore keep every offset and text it finds within that many bytes.
typedef struct _CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    ULONG ulAuthenticationPackage;
    GUID clsidCredentialProvider;
    // A count of bytes at rgbSerialization, not of WCHARs.
    ULONG cbSerialization;
    byte *rgbSerialization;
} CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;

// The numbers are fixed by the explicit initializers, not by the order, so inserting a member
// cannot shift the values exchanged with LogonUI.
typedef enum _CREDENTIAL_PROVIDER_FIELD_TYPE {
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT = 1,
    CPFT_SMALL_TEXT = 2,
    CPFT_COMMAND_LINK = 3,
    CPFT_EDIT_TEXT = 4,
    CPFT_PASSWORD_TEXT = 5,
    CPFT_TILE_IMAGE = 6,
    CPFT_CHECKBOX = 7,
    CPFT_COMBOBOX = 8,
    CPFT_SUBMIT_BUTTON = 9
} CREDENTIAL_PROVIDER_FIELD_TYPE;

typedef struct _CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    LPWSTR pszLabel;
    GUID guidFieldType;
} CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;


// CPFS_DISPLAY_IN_BOTH (3) equals CPFS_DISPLAY_IN_SELECTED_TILE (1) OR
// CPFS_DISPLAY_IN_DESELECTED_TILE (2).
typedef enum _CREDENTIAL_PROVIDER_FIELD_STATE {
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE = 1,
    CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
    CPFS_DISPLAY_IN_BOTH = 3
} CREDENTIAL_PROVIDER_FIELD_STATE;

typedef enum _CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    CPFIS_NONE = 0,
    CPFIS_READONLY = 1,
    CPFIS_DISABLED = 2,
    CPFIS_FOCUSED = 3
} CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE;

// The value GetSerialization writes through pcpgsr.
typedef enum _CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED = 1,
    CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3
} CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE;

// The value written through the optional status-icon arguments of GetSerialization and
// ReportResult.
typedef enum _CREDENTIAL_PROVIDER_STATUS_ICON {
    CPSI_NONE = 0,
    CPSI_ERROR = 1,
    CPSI_WARNING = 2,
    CPSI_SUCCESS = 3
} CREDENTIAL_PROVIDER_STATUS_ICON;

// Bit flags: both set is 0x3. CPAO_NONE (0) means neither.
typedef enum _CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS {
    CPAO_NONE = 0,
    CPAO_EMPTY_LOCAL = 0x1,
    CPAO_EMPTY_CONNECTED = 0x2
} CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS;

// Bit flags that combine. For example, 0x1 | 0x8 = 9 asks for password reveal together with
// numbers only.
typedef enum _CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS {
    CPCFO_NONE = 0,
    CPCFO_ENABLE_PASSWORD_REVEAL = 0x1,
    CPCFO_IS_EMAIL_ADDRESS = 0x2,
    CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE = 0x4,
    CPCFO_NUMBERS_ONLY = 0x8,
    CPCFO_SHOW_ENGLISH_KEYBOARD = 0x10
} CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS;

// 0xFFFFFFFF, written through pdwDefault of GetCredentialCount. It is above the index of any
// credential in a list of fewer than 0xFFFFFFFF.
#define CREDENTIAL_PROVIDER_NO_DEFAULT ((DWORD)-1)

#if !defined(PAL_PROPERTYKEY_DEFINED) && !defined(PROPERTYKEY_DEFINED)
#define PAL_PROPERTYKEY_DEFINED
// Defined here only when neither this header nor the Windows headers have already declared it. The
// guard it sets prevents a second definition.
typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
// The key is passed by const reference, so GetStringValue and GetValue never copy the 20-byte
// struct.
typedef const PROPERTYKEY &REFPROPERTYKEY;
#endif
// Only declared here, because the one use, GetValue, takes a pointer and needs no complete type.
struct tagPROPVARIANT;
typedef struct tagPROPVARIANT PROPVARIANT;

// Declared ahead because Advise, SetUserArray and the credential methods take pointers to them
// before their definitions further down.
interface ICredentialProviderCredentialEvents;
interface ICredentialProviderEvents;
interface ICredentialProviderUserArray;

// The order of the pure virtual methods is the vtable layout a caller indexes by slot. Reordering,
// inserting or removing one moves every later slot and breaks calls across the COM boundary.
MIDL_INTERFACE("63913A93-40C1-481A-818D-4072FF8C70CC")
ICredentialProviderCredential : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents *pcpce) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSelected(BOOL *pbAutoLogon) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDeselected(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE *pcpfs,
                                                    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE *pcpfis) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(DWORD dwFieldID, LPWSTR *ppsz) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD dwFieldID, HBITMAP *phbmp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD dwFieldID, BOOL *pbChecked, LPWSTR *ppszLabel) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD dwFieldID, DWORD *pdwAdjacentTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD dwFieldID, DWORD *pcItems,
                                                            DWORD *pdwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR *ppszItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStringValue(DWORD dwFieldID, LPCWSTR psz) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD dwFieldID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE *pcpgsr,
                                                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs,
                                                       LPWSTR *ppszOptionalStatusText,
                                                       CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                                   LPWSTR *ppszOptionalStatusText,
                                                   CREDENTIAL_PROVIDER_STATUS_ICON *pcpsiOptionalStatusIcon) = 0;
};
// The string must be the same GUID as in MIDL_INTERFACE above, because both name the one IID of
// this interface.
PAL_DECLARE_UUIDOF(ICredentialProviderCredential, "63913A93-40C1-481A-818D-4072FF8C70CC");

// Lets the credential show progress and be cancelled while it talks to a network (PLAP).
interface IQueryContinueWithStatus;
// Derives from ICredentialProviderCredential, so Connect and Disconnect take the two slots after
// all of the base's methods. An object offering it must also answer the base IID.
MIDL_INTERFACE("9387928b-ac75-4bf9-8ab2-2b93c4a55290")
IConnectableCredentialProviderCredential : public ICredentialProviderCredential {
public:
    virtual HRESULT STDMETHODCALLTYPE Connect(IQueryContinueWithStatus *pqcws) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(void) = 0;
};
PAL_DECLARE_UUIDOF(IConnectableCredentialProviderCredential, "9387928b-ac75-4bf9-8ab2-2b93c4a55290");

// GetUserSid is the only slot added after the base interface's methods.
MIDL_INTERFACE("FD672C54-40EA-4D6E-9B49-CFB1A7507BD7")
ICredentialProviderCredential2 : public ICredentialProviderCredential {
public:
    virtual HRESULT STDMETHODCALLTYPE GetUserSid(LPWSTR *sid) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderCredential2, "FD672C54-40EA-4D6E-9B49-CFB1A7507BD7");

// Derives straight from IUnknown, not from the credential. Its one method sits in the slot after
// Release and is reached through QueryInterface on the credential, not by a cast.
MIDL_INTERFACE("DBC6FB30-C843-49E3-A645-573E6F39446A")
ICredentialProviderCredentialWithFieldOptions : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetFieldOptions(DWORD fieldID,
                                                      CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS *options) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderCredentialWithFieldOptions, "DBC6FB30-C843-49E3-A645-573E6F39446A");

// Each method takes the credential whose field changes as pcpc, alongside the field id taken from
// that credential's descriptors.
MIDL_INTERFACE("FA6FA76B-66B7-4B11-95F1-86171118E816")
ICredentialProviderCredentialEvents : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                    CREDENTIAL_PROVIDER_FIELD_STATE cpfs) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldInteractiveState(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                               CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                     LPCWSTR psz) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                       BOOL bChecked, LPCWSTR pszLabel) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                     HBITMAP hbmp) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(ICredentialProviderCredential *pcpc,
                                                                   DWORD dwFieldID, DWORD dwSelectedItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                              DWORD dwItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                              LPCWSTR pszItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential *pcpc, DWORD dwFieldID,
                                                           DWORD dwAdjacentTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND *phwndOwner) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderCredentialEvents, "FA6FA76B-66B7-4B11-95F1-86171118E816");

// The three methods follow the ten slots of ICredentialProviderCredentialEvents. A caller holding
// only the base interface must query for this one before using them.
MIDL_INTERFACE("B53C00B6-9922-4B78-B1F4-DDFE774DC39B")
ICredentialProviderCredentialEvents2 : public ICredentialProviderCredentialEvents {
public:
    virtual HRESULT STDMETHODCALLTYPE BeginFieldUpdates(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFieldUpdates(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFieldOptions(ICredentialProviderCredential *credential, DWORD fieldID,
                                                      CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderCredentialEvents2, "B53C00B6-9922-4B78-B1F4-DDFE774DC39B");

// GetFieldDescriptorAt hands out a pointer through ppcpfd. GetCredentialCount reports the default
// index, or CREDENTIAL_PROVIDER_NO_DEFAULT, through pdwDefault.
MIDL_INTERFACE("D27C3481-5A1C-45B2-8AAA-C20EBBE8229E")
ICredentialProvider : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSerialization(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents *pcpe, UINT_PTR upAdviseContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnAdvise(void) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD *pdwCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD dwIndex,
                                                           CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR **ppcpfd) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD *pdwCount, DWORD *pdwDefault,
                                                         BOOL *pbAutoLogonWithDefault) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential **ppcpc) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProvider, "D27C3481-5A1C-45B2-8AAA-C20EBBE8229E");

// CredentialsChanged receives the upAdviseContext value that was given to
// ICredentialProvider::Advise.
MIDL_INTERFACE("34201E5A-A787-41A3-A5A4-BD6DCF2A854E")
ICredentialProviderEvents : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR upAdviseContext) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderEvents, "34201E5A-A787-41A3-A5A4-BD6DCF2A854E");

// rgclsidProviders and rgbAllow are parallel arrays of cProviders entries each, with entry i of
// rgbAllow referring to entry i of rgclsidProviders. UpdateRemoteCredential reads one
// serialization record and writes the other.
MIDL_INTERFACE("A5DA53F9-D475-4080-A120-910C4A739880")
ICredentialProviderFilter : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags,
                                             GUID *rgclsidProviders, BOOL *rgbAllow, DWORD cProviders) = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateRemoteCredential(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsIn,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION *pcpcsOut) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderFilter, "A5DA53F9-D475-4080-A120-910C4A739880");

// GetStringValue and GetValue are both keyed by a PROPERTYKEY. GetValue fills the caller's
// PROPVARIANT, which is only declared in this header.
MIDL_INTERFACE("13793285-3EA6-40FD-B420-15F47DA41FBB")
ICredentialProviderUser : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetSid(LPWSTR *sid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProviderID(GUID *providerID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY key, LPWSTR *stringValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *value) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderUser, "13793285-3EA6-40FD-B420-15F47DA41FBB");

// GetAt takes an index below the count from GetCount.
MIDL_INTERFACE("90C119AE-0F18-4520-A1F1-114366A40FE8")
ICredentialProviderUserArray : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetProviderFilter(REFGUID guidProviderToFilterTo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS *credentialProviderAccountOptions) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD *userCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD userIndex, ICredentialProviderUser **user) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderUserArray, "90C119AE-0F18-4520-A1F1-114366A40FE8");

// Derives from IUnknown alone, so a provider offering it is reached by QueryInterface.
// SetUserArray is its only slot after Release.
MIDL_INTERFACE("095c1484-1c0c-4388-9c6d-500e61bf84bd")
ICredentialProviderSetUserArray : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE SetUserArray(ICredentialProviderUserArray *users) = 0;
};
PAL_DECLARE_UUIDOF(ICredentialProviderSetUserArray, "095c1484-1c0c-4388-9c6d-500e61bf84bd");


// The IID_ names, for code that uses them instead of __uuidof.
#define IID_ICredentialProviderCredential __uuidof(ICredentialProviderCredential)
// Each name is an expression, not a GUID variable, so &IID_x takes the address of whatever
// __uuidof yields for the type.
#define IID_IConnectableCredentialProviderCredential __uuidof(IConnectableCredentialProviderCredential)
#define IID_ICredentialProviderCredential2 __uuidof(ICredentialProviderCredential2)
#define IID_ICredentialProviderCredentialWithFieldOptions __uuidof(ICredentialProviderCredentialWithFieldOptions)
#define IID_ICredentialProviderCredentialEvents __uuidof(ICredentialProviderCredentialEvents)
#define IID_ICredentialProviderCredentialEvents2 __uuidof(ICredentialProviderCredentialEvents2)
#define IID_ICredentialProvider __uuidof(ICredentialProvider)
#define IID_ICredentialProviderEvents __uuidof(ICredentialProviderEvents)
#define IID_ICredentialProviderFilter __uuidof(ICredentialProviderFilter)
#define IID_ICredentialProviderUser __uuidof(ICredentialProviderUser)
#define IID_ICredentialProviderUserArray __uuidof(ICredentialProviderUserArray)
#define IID_ICredentialProviderSetUserArray __uuidof(ICredentialProviderSetUserArray)

#endif
