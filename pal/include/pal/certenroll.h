// Certificate enrolment (certenroll.h): the CertEnroll objects that make a private key, a PKCS#10 request, a CMC
// request signed by an enrolment agent, and enrol it with the machine's enterprise CA.
//
// pal serves the five classes itself (in process, any apartment). Only the methods the system calls are declared;
// each interface keeps Windows' vtable order up to its last declared method, with placeholder slots
// (PAL_CERTENROLL_SLOT, E_NOTIMPL) where Windows has methods the system does not call. The IDispatch half of these
// dual interfaces gives E_NOTIMPL.
//
// The enterprise CA is not pal's: Enroll hands the encoded request to the CA module the machine names
// (pal/certsrv.h), which decides. Template names are looked up there too (Active Directory's templates).
//
// Errors are HRESULTs as CertEnroll gives them: E_POINTER for a null out pointer, E_INVALIDARG for bad arguments,
// CERTSRV_E_PROPERTY_EMPTY for a property that has no value yet, HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED) for
// an object initialised (or a key opened) twice, the CSP's NTE_/SCARD_ codes from key operations, the CA's codes
// from Enroll. Every BSTR a getter gives is the caller's (SysFreeString).
#pragma once

#include <windows.h>
#include <oleauto.h>

typedef enum X509CertificateEnrollmentContext {
    ContextUser = 0x1,
    ContextMachine = 0x2,
    ContextAdministratorForceMachine = 0x3,
} X509CertificateEnrollmentContext;

typedef enum X509KeySpec {
    XCN_AT_NONE = 0,
    XCN_AT_KEYEXCHANGE = 1,
    XCN_AT_SIGNATURE = 2,
} X509KeySpec;

typedef enum EncodingType {
    XCN_CRYPT_STRING_BASE64HEADER = 0,
    XCN_CRYPT_STRING_BASE64 = 0x1,
    XCN_CRYPT_STRING_BINARY = 0x2,
    XCN_CRYPT_STRING_BASE64REQUESTHEADER = 0x3,
    XCN_CRYPT_STRING_HEX = 0x4,
    XCN_CRYPT_STRING_HEXASCII = 0x5,
    XCN_CRYPT_STRING_BASE64_ANY = 0x6,
    XCN_CRYPT_STRING_ANY = 0x7,
    XCN_CRYPT_STRING_HEX_ANY = 0x8,
    XCN_CRYPT_STRING_BASE64X509CRLHEADER = 0x9,
    XCN_CRYPT_STRING_HEXADDR = 0xa,
    XCN_CRYPT_STRING_HEXASCIIADDR = 0xb,
    XCN_CRYPT_STRING_HEXRAW = 0xc,
    XCN_CRYPT_STRING_NOCRLF = 0x40000000,
    XCN_CRYPT_STRING_NOCR = 0x80000000,
} EncodingType;

typedef enum X509PrivateKeyVerify {
    VerifyNone = 0,
    VerifySilent = 1,
    VerifySmartCardNone = 2,
    VerifySmartCardSilent = 3,
    VerifyAllowUI = 4,
} X509PrivateKeyVerify;

// The CA's answer as the enrolment's status object reports it.
typedef enum EnrollmentEnrollStatus {
    Enrolled = 0x1,
    EnrollPended = 0x2,
    EnrollUIDeferredEnrollmentRequired = 0x4,
    EnrollError = 0x10,
    EnrollUnknown = 0x20,
    EnrollSkipped = 0x40,
    EnrollDenied = 0x100,
} EnrollmentEnrollStatus;

// A slot of Windows' vtable that pal does not serve.
#define PAL_CERTENROLL_SLOT(name) \
    virtual HRESULT STDMETHODCALLTYPE name##_NotServed(void) { return E_NOTIMPL; }

interface IX509PrivateKey;
interface IX509CertificateRequest;
interface ISignerCertificate;
interface ISignerCertificates;
interface IX509EnrollmentStatus;

DEFINE_GUID(IID_IObjectId, 0x728ab300, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_IX509EnrollmentStatus, 0x728ab304, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_IX509PrivateKey, 0x728ab30c, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_ISignerCertificate, 0x728ab33d, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_ISignerCertificates, 0x728ab33e, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_IX509CertificateRequest, 0x728ab341, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_IX509CertificateRequestPkcs10, 0x728ab342, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b,
            0x09);
DEFINE_GUID(IID_IX509CertificateRequestPkcs7, 0x728ab344, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b,
            0x09);
DEFINE_GUID(IID_IX509CertificateRequestCmc, 0x728ab345, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(IID_IX509Enrollment, 0x728ab346, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);

DEFINE_GUID(CLSID_CX509PrivateKey, 0x884e200c, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(CLSID_CSignerCertificate, 0x884e203d, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);
DEFINE_GUID(CLSID_CX509CertificateRequestPkcs10, 0x884e2042, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b,
            0x09);
DEFINE_GUID(CLSID_CX509CertificateRequestCmc, 0x884e2045, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b,
            0x09);
DEFINE_GUID(CLSID_CX509Enrollment, 0x884e2046, 0x217d, 0x11da, 0xb2, 0xa4, 0x00, 0x0e, 0x7b, 0xbb, 0x2b, 0x09);

// An object identifier.
MIDL_INTERFACE("728ab300-217d-11da-b2a4-000e7bbb2b09")
IObjectId : public IDispatch {
public:
    PAL_CERTENROLL_SLOT(InitializeFromName)
    PAL_CERTENROLL_SLOT(InitializeFromValue)
    PAL_CERTENROLL_SLOT(InitializeFromAlgorithmName)
    PAL_CERTENROLL_SLOT(get_Name)
    PAL_CERTENROLL_SLOT(get_FriendlyName)
    PAL_CERTENROLL_SLOT(put_FriendlyName)
    // The dotted text ("1.3.6.1.4.1.311.21.8...").
    STDMETHOD(get_Value)(BSTR *pValue) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IObjectId, IID_IObjectId);

// The outcome of an enrolment (IX509Enrollment::get_Status). Before Enroll: EnrollUnknown, S_OK, no texts.
MIDL_INTERFACE("728ab304-217d-11da-b2a4-000e7bbb2b09")
IX509EnrollmentStatus : public IDispatch {
public:
    PAL_CERTENROLL_SLOT(AppendText)
    // The CA's disposition message ("Issued", "Taken Under Submission", "Denied by Policy Module", ...).
    STDMETHOD(get_Text)(BSTR *pValue) PURE;
    PAL_CERTENROLL_SLOT(put_Text)
    PAL_CERTENROLL_SLOT(get_Selected)
    PAL_CERTENROLL_SLOT(put_Selected)
    PAL_CERTENROLL_SLOT(get_Display)
    PAL_CERTENROLL_SLOT(put_Display)
    STDMETHOD(get_Status)(EnrollmentEnrollStatus *pValue) PURE;
    PAL_CERTENROLL_SLOT(put_Status)
    // S_OK when issued or pending, else the failure (the CA's denial, or the error that stopped the enrolment).
    STDMETHOD(get_Error)(HRESULT *pValue) PURE;
    PAL_CERTENROLL_SLOT(put_Error)
    // The system's text of the error (empty for S_OK).
    STDMETHOD(get_ErrorText)(BSTR *pValue) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509EnrollmentStatus, IID_IX509EnrollmentStatus);

// A key pair in a CSP key container. Properties are set before Create or Open (afterwards
// HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED)); the defaults: the software provider, no container name, no
// reader, XCN_AT_KEYEXCHANGE, 2048 bits, legacy CSP on, not silent, no PIN.
//   Create: a new container (the name set, or a new one: "tp-" and a GUID on a card) with a new key of the key spec
//           and length; on the smart-card provider in the card of the reader set (else the first present card),
//           which needs the card PIN (put_Pin; without it a silent key fails with NTE_SILENT_CONTEXT). NTE_EXISTS
//           when the named container exists.
//   Open:   the existing container of that name (on the reader's card when a reader is set) and its key of the key
//           spec; NTE_BAD_KEYSET when there is no such container, NTE_NO_KEY when it holds no such key. The PIN,
//           when set, is presented (a wrong one gives SCARD_W_WRONG_CHV).
// The user's or machine's key set follows the context of the request that uses it; pal's keys are the calling
// thread's effective account's (software provider) or the card's.
MIDL_INTERFACE("728ab30c-217d-11da-b2a4-000e7bbb2b09")
IX509PrivateKey : public IDispatch {
public:
    STDMETHOD(Open)(void) PURE;
    STDMETHOD(Create)(void) PURE;
    PAL_CERTENROLL_SLOT(Close)
    PAL_CERTENROLL_SLOT(Delete)
    PAL_CERTENROLL_SLOT(Verify)
    PAL_CERTENROLL_SLOT(Import)
    PAL_CERTENROLL_SLOT(Export)
    PAL_CERTENROLL_SLOT(ExportPublicKey)
    // After Create, the name the container got; empty when none is set.
    STDMETHOD(get_ContainerName)(BSTR *pValue) PURE;
    STDMETHOD(put_ContainerName)(BSTR Value) PURE;
    PAL_CERTENROLL_SLOT(get_ContainerNamePrefix)
    PAL_CERTENROLL_SLOT(put_ContainerNamePrefix)
    STDMETHOD(get_ReaderName)(BSTR *pValue) PURE;
    STDMETHOD(put_ReaderName)(BSTR Value) PURE;
    PAL_CERTENROLL_SLOT(get_CspInformations)
    PAL_CERTENROLL_SLOT(put_CspInformations)
    PAL_CERTENROLL_SLOT(get_CspStatus)
    PAL_CERTENROLL_SLOT(put_CspStatus)
    STDMETHOD(get_ProviderName)(BSTR *pValue) PURE;
    STDMETHOD(put_ProviderName)(BSTR Value) PURE;
    PAL_CERTENROLL_SLOT(get_ProviderType)
    PAL_CERTENROLL_SLOT(put_ProviderType)
    STDMETHOD(get_LegacyCsp)(VARIANT_BOOL *pValue) PURE;
    STDMETHOD(put_LegacyCsp)(VARIANT_BOOL Value) PURE;
    PAL_CERTENROLL_SLOT(get_Algorithm)
    PAL_CERTENROLL_SLOT(put_Algorithm)
    STDMETHOD(get_KeySpec)(X509KeySpec *pValue) PURE;
    // XCN_AT_KEYEXCHANGE or XCN_AT_SIGNATURE (else E_INVALIDARG).
    STDMETHOD(put_KeySpec)(X509KeySpec Value) PURE;
    STDMETHOD(get_Length)(LONG *pValue) PURE;
    // The key length in bits, 384 to 16384 (a card takes 1024 or 2048: Create fails with NTE_BAD_FLAGS otherwise).
    STDMETHOD(put_Length)(LONG Value) PURE;
    PAL_CERTENROLL_SLOT(get_ExportPolicy)
    PAL_CERTENROLL_SLOT(put_ExportPolicy)
    PAL_CERTENROLL_SLOT(get_KeyUsage)
    PAL_CERTENROLL_SLOT(put_KeyUsage)
    PAL_CERTENROLL_SLOT(get_KeyProtection)
    PAL_CERTENROLL_SLOT(put_KeyProtection)
    PAL_CERTENROLL_SLOT(get_MachineContext)
    PAL_CERTENROLL_SLOT(put_MachineContext)
    PAL_CERTENROLL_SLOT(get_SecurityDescriptor)
    PAL_CERTENROLL_SLOT(put_SecurityDescriptor)
    PAL_CERTENROLL_SLOT(get_Certificate)
    PAL_CERTENROLL_SLOT(put_Certificate)
    PAL_CERTENROLL_SLOT(get_UniqueContainerName)
    PAL_CERTENROLL_SLOT(get_Opened)
    PAL_CERTENROLL_SLOT(get_DefaultContainer)
    PAL_CERTENROLL_SLOT(get_Existing)
    PAL_CERTENROLL_SLOT(put_Existing)
    STDMETHOD(get_Silent)(VARIANT_BOOL *pValue) PURE;
    // Silent: the key never prompts (CRYPT_SILENT).
    STDMETHOD(put_Silent)(VARIANT_BOOL Value) PURE;
    PAL_CERTENROLL_SLOT(get_ParentWindow)
    PAL_CERTENROLL_SLOT(put_ParentWindow)
    PAL_CERTENROLL_SLOT(get_UIContextMessage)
    PAL_CERTENROLL_SLOT(put_UIContextMessage)
    // The card PIN (text); kept, wiped when replaced or when the object goes.
    STDMETHOD(put_Pin)(BSTR Value) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509PrivateKey, IID_IX509PrivateKey);

// The methods every request type shares (none of them is served).
MIDL_INTERFACE("728ab341-217d-11da-b2a4-000e7bbb2b09")
IX509CertificateRequest : public IDispatch {
public:
    PAL_CERTENROLL_SLOT(Initialize)
    PAL_CERTENROLL_SLOT(Encode)
    PAL_CERTENROLL_SLOT(ResetForEncode)
    PAL_CERTENROLL_SLOT(GetInnerRequest)
    PAL_CERTENROLL_SLOT(get_Type)
    PAL_CERTENROLL_SLOT(get_EnrollmentContext)
    PAL_CERTENROLL_SLOT(get_Silent)
    PAL_CERTENROLL_SLOT(put_Silent)
    PAL_CERTENROLL_SLOT(get_ParentWindow)
    PAL_CERTENROLL_SLOT(put_ParentWindow)
    PAL_CERTENROLL_SLOT(get_UIContextMessage)
    PAL_CERTENROLL_SLOT(put_UIContextMessage)
    PAL_CERTENROLL_SLOT(get_SuppressDefaults)
    PAL_CERTENROLL_SLOT(put_SuppressDefaults)
    PAL_CERTENROLL_SLOT(get_RenewalCertificate)
    PAL_CERTENROLL_SLOT(put_RenewalCertificate)
    PAL_CERTENROLL_SLOT(get_ClientId)
    PAL_CERTENROLL_SLOT(put_ClientId)
    PAL_CERTENROLL_SLOT(get_CspInformations)
    PAL_CERTENROLL_SLOT(put_CspInformations)
    PAL_CERTENROLL_SLOT(get_HashAlgorithm)
    PAL_CERTENROLL_SLOT(put_HashAlgorithm)
    PAL_CERTENROLL_SLOT(get_AlternateSignatureAlgorithm)
    PAL_CERTENROLL_SLOT(put_AlternateSignatureAlgorithm)
    PAL_CERTENROLL_SLOT(get_RawData)
};
PAL_DECLARE_UUIDOF_GUID(IX509CertificateRequest, IID_IX509CertificateRequest);

// A PKCS#10 request: the key's public key, signed with that key (SHA-256 with RSA) when it is encoded, an empty
// subject, and the template's name extension (1.3.6.1.4.1.311.20.2) and template extension (1.3.6.1.4.1.311.21.7)
// in its extension request when it names a template.
MIDL_INTERFACE("728ab342-217d-11da-b2a4-000e7bbb2b09")
IX509CertificateRequestPkcs10 : public IX509CertificateRequest {
public:
    // A request for a new key of the template: a software key (2048 bits, AT_KEYEXCHANGE) in a new key set of the
    // calling thread's account, made when the request is first encoded. An unknown template (or no enterprise
    // CA): CERTSRV_E_UNSUPPORTED_CERT_TYPE. Context ContextUser or ContextMachine (else E_INVALIDARG).
    STDMETHOD(InitializeFromTemplateName)(X509CertificateEnrollmentContext Context, BSTR strTemplateName) PURE;
    // A request for this key (made by Create or Open before the request is encoded); strTemplateName NULL or
    // empty: no template.
    STDMETHOD(InitializeFromPrivateKey)(X509CertificateEnrollmentContext Context, IX509PrivateKey *pPrivateKey,
                                        BSTR strTemplateName) PURE;
    PAL_CERTENROLL_SLOT(InitializeFromPublicKey)
    PAL_CERTENROLL_SLOT(InitializeFromCertificate)
    PAL_CERTENROLL_SLOT(InitializeDecode)
    PAL_CERTENROLL_SLOT(CheckSignature)
    PAL_CERTENROLL_SLOT(IsSmartCard)
    // The template's object identifier; CERTSRV_E_PROPERTY_EMPTY when the request names no template.
    STDMETHOD(get_TemplateObjectId)(IObjectId **ppValue) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509CertificateRequestPkcs10, IID_IX509CertificateRequestPkcs10);

MIDL_INTERFACE("728ab344-217d-11da-b2a4-000e7bbb2b09")
IX509CertificateRequestPkcs7 : public IX509CertificateRequest {
public:
    PAL_CERTENROLL_SLOT(InitializeFromTemplateName)
    PAL_CERTENROLL_SLOT(InitializeFromCertificate)
    // Wraps a PKCS#10 request of pal's (E_INVALIDARG for anything else) without a template of its own.
    STDMETHOD(InitializeFromInnerRequest)(IX509CertificateRequest *pInnerRequest) PURE;
    PAL_CERTENROLL_SLOT(InitializeDecode)
    PAL_CERTENROLL_SLOT(get_RequesterName)
    // The account the request is made for, "DOMAIN\user": an authenticated attribute of each signature
    // (1.3.6.1.4.1.311.13.2.1, the name-value pair "RequesterName").
    STDMETHOD(put_RequesterName)(BSTR Value) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509CertificateRequestPkcs7, IID_IX509CertificateRequestPkcs7);

// A CMC request: CMS signed data (id-cct-PKIData) holding the inner PKCS#10 request and, with a template, an
// add-extensions control with the template's extensions; signed by each signer certificate's private key (SHA-256,
// the signer certificates included). With no signer it carries no signature.
MIDL_INTERFACE("728ab345-217d-11da-b2a4-000e7bbb2b09")
IX509CertificateRequestCmc : public IX509CertificateRequestPkcs7 {
public:
    // As InitializeFromInnerRequest, with the template (CERTSRV_E_UNSUPPORTED_CERT_TYPE when unknown).
    STDMETHOD(InitializeFromInnerRequestTemplateName)(IX509CertificateRequest *pInnerRequest,
                                                      BSTR strTemplateName) PURE;
    PAL_CERTENROLL_SLOT(get_TemplateObjectId)
    PAL_CERTENROLL_SLOT(get_NullSigned)
    PAL_CERTENROLL_SLOT(get_CryptAttributes)
    PAL_CERTENROLL_SLOT(get_NameValuePairs)
    PAL_CERTENROLL_SLOT(get_X509Extensions)
    PAL_CERTENROLL_SLOT(get_CriticalExtensions)
    PAL_CERTENROLL_SLOT(get_SuppressOids)
    PAL_CERTENROLL_SLOT(get_TransactionId)
    PAL_CERTENROLL_SLOT(put_TransactionId)
    PAL_CERTENROLL_SLOT(get_SenderNonce)
    PAL_CERTENROLL_SLOT(put_SenderNonce)
    PAL_CERTENROLL_SLOT(get_SignatureInformation)
    PAL_CERTENROLL_SLOT(get_ArchivePrivateKey)
    PAL_CERTENROLL_SLOT(put_ArchivePrivateKey)
    PAL_CERTENROLL_SLOT(get_KeyArchivalCertificate)
    PAL_CERTENROLL_SLOT(put_KeyArchivalCertificate)
    PAL_CERTENROLL_SLOT(get_EncryptionAlgorithm)
    PAL_CERTENROLL_SLOT(put_EncryptionAlgorithm)
    PAL_CERTENROLL_SLOT(get_EncryptionStrength)
    PAL_CERTENROLL_SLOT(put_EncryptionStrength)
    PAL_CERTENROLL_SLOT(get_EncryptedKeyHash)
    // The request's own collection of signers (the same object each time).
    STDMETHOD(get_SignerCertificates)(ISignerCertificates **ppValue) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509CertificateRequestCmc, IID_IX509CertificateRequestCmc);

// A certificate whose private key signs a request.
MIDL_INTERFACE("728ab33d-217d-11da-b2a4-000e7bbb2b09")
ISignerCertificate : public IDispatch {
public:
    // The certificate (XCN_CRYPT_STRING_BINARY: the BSTR's bytes are the DER; other encodings E_INVALIDARG) must be
    // in the current user's My store (MachineContext: the machine's) with its key: CRYPT_E_NOT_FOUND otherwise.
    // VerifyType is taken as it comes (the key is used when the request is signed).
    STDMETHOD(Initialize)(VARIANT_BOOL MachineContext, X509PrivateKeyVerify VerifyType, EncodingType Encoding,
                          BSTR strCertificate) PURE;
};
PAL_DECLARE_UUIDOF_GUID(ISignerCertificate, IID_ISignerCertificate);

MIDL_INTERFACE("728ab33e-217d-11da-b2a4-000e7bbb2b09")
ISignerCertificates : public IDispatch {
public:
    PAL_CERTENROLL_SLOT(get_ItemByIndex)
    PAL_CERTENROLL_SLOT(get_Count)
    PAL_CERTENROLL_SLOT(get__NewEnum)
    // A signer of pal's (E_INVALIDARG otherwise). One that was never initialised makes the request's encoding
    // fail with CERTSRV_E_PROPERTY_EMPTY.
    STDMETHOD(Add)(ISignerCertificate *pVal) PURE;
};
PAL_DECLARE_UUIDOF_GUID(ISignerCertificates, IID_ISignerCertificates);

// Enrols a request with the enterprise CA and installs what it issues.
MIDL_INTERFACE("728ab346-217d-11da-b2a4-000e7bbb2b09")
IX509Enrollment : public IDispatch {
public:
    PAL_CERTENROLL_SLOT(Initialize)
    // A PKCS#10 request from the template (IX509CertificateRequestPkcs10::InitializeFromTemplateName).
    STDMETHOD(InitializeFromTemplateName)(X509CertificateEnrollmentContext Context, BSTR strTemplateName) PURE;
    // pal's PKCS#10 or CMC request (E_INVALIDARG otherwise).
    STDMETHOD(InitializeFromRequest)(IX509CertificateRequest *pRequest) PURE;
    PAL_CERTENROLL_SLOT(CreateRequest)
    // Encodes the request (making or using its key: the card PIN for a card key) and submits it to the enterprise
    // CA as the calling thread's account, then:
    //   issued:  installs the certificate in the current user's My store (ContextMachine: the machine's), tied to
    //            the request's key (its CERT_KEY_PROV_INFO), and for a key on a card also into the card container
    //            (KP_CERTIFICATE); status Enrolled, S_OK.
    //   pending: nothing installed; status EnrollPended, S_OK (the request id tells the request).
    //   denied:  status EnrollDenied, the CA's error (e.g. CERTSRV_E_TEMPLATE_DENIED), returned.
    //   no CA or CA unreachable: status EnrollError, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), returned.
    // A failure before the CA answers (encoding, key, signer) or while installing: status EnrollError and that
    // error. Not initialised: CERTSRV_E_PROPERTY_EMPTY.
    STDMETHOD(Enroll)(void) PURE;
    PAL_CERTENROLL_SLOT(InstallResponse)
    PAL_CERTENROLL_SLOT(CreatePFX)
    PAL_CERTENROLL_SLOT(get_Request)
    PAL_CERTENROLL_SLOT(get_Silent)
    PAL_CERTENROLL_SLOT(put_Silent)
    PAL_CERTENROLL_SLOT(get_ParentWindow)
    PAL_CERTENROLL_SLOT(put_ParentWindow)
    PAL_CERTENROLL_SLOT(get_NameValuePairs)
    PAL_CERTENROLL_SLOT(get_EnrollmentContext)
    // The enrolment's status object (the same one each time).
    STDMETHOD(get_Status)(IX509EnrollmentStatus **ppValue) PURE;
    // The issued certificate (XCN_CRYPT_STRING_BINARY: the DER as the BSTR's bytes; other encodings E_INVALIDARG);
    // CERTSRV_E_PROPERTY_EMPTY when none was issued.
    STDMETHOD(get_Certificate)(EncodingType Encoding, BSTR *pValue) PURE;
    PAL_CERTENROLL_SLOT(get_Response)
    PAL_CERTENROLL_SLOT(get_CertificateFriendlyName)
    PAL_CERTENROLL_SLOT(put_CertificateFriendlyName)
    PAL_CERTENROLL_SLOT(get_CertificateDescription)
    PAL_CERTENROLL_SLOT(put_CertificateDescription)
    // The CA's request id (issued, pending or denied); 0 when the CA was not reached.
    STDMETHOD(get_RequestId)(LONG *pValue) PURE;
};
PAL_DECLARE_UUIDOF_GUID(IX509Enrollment, IID_IX509Enrollment);

class DECLSPEC_UUID("884e200c-217d-11da-b2a4-000e7bbb2b09") CX509PrivateKey;
class DECLSPEC_UUID("884e203d-217d-11da-b2a4-000e7bbb2b09") CSignerCertificate;
class DECLSPEC_UUID("884e2042-217d-11da-b2a4-000e7bbb2b09") CX509CertificateRequestPkcs10;
class DECLSPEC_UUID("884e2045-217d-11da-b2a4-000e7bbb2b09") CX509CertificateRequestCmc;
class DECLSPEC_UUID("884e2046-217d-11da-b2a4-000e7bbb2b09") CX509Enrollment;
PAL_DECLARE_UUIDOF_GUID(CX509PrivateKey, CLSID_CX509PrivateKey);
PAL_DECLARE_UUIDOF_GUID(CSignerCertificate, CLSID_CSignerCertificate);
PAL_DECLARE_UUIDOF_GUID(CX509CertificateRequestPkcs10, CLSID_CX509CertificateRequestPkcs10);
PAL_DECLARE_UUIDOF_GUID(CX509CertificateRequestCmc, CLSID_CX509CertificateRequestCmc);
PAL_DECLARE_UUIDOF_GUID(CX509Enrollment, CLSID_CX509Enrollment);
