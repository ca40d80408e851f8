// Security descriptors in SDDL form and the DACLs of files and directories.
//
// ConvertStringSecurityDescriptorToSecurityDescriptorW builds the Windows self-relative layout: binary SIDs
// and ACLs of ACCESS_ALLOWED / ACCESS_DENIED / SYSTEM_AUDIT / SYSTEM_ALARM ACEs (well-known SID aliases and
// "S-1-..." SIDs; domain-relative aliases and object ACEs are refused). A caller builds the absolute layout with
// InitializeSecurityDescriptor and SetSecurityDescriptorDacl/Owner/Group; every function that reads a descriptor
// takes either layout. Setting a DACL on a file or directory records it as SDDL for that path on the machine
// (access is not enforced); PalGetPathSddl reads it back.
#pragma once

#include "pal/types.h"
#include "winerror.h"
#include "pal/core.h"

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1
#define SECURITY_DESCRIPTOR_REVISION 1
#define ACL_REVISION 2

typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

// The absolute layout: the parts lie wherever the pointers say.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

typedef enum _SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
    SE_LMSHARE,
    SE_KERNEL_OBJECT,
    SE_WINDOW_OBJECT,
    SE_DS_OBJECT,
    SE_DS_OBJECT_ALL,
    SE_PROVIDER_DEFINED_OBJECT,
    SE_WMIGUID_OBJECT,
    SE_REGISTRY_WOW64_32KEY,
    SE_REGISTRY_WOW64_64KEY,
} SE_OBJECT_TYPE;

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

// Local memory: fixed blocks only (the handle is the pointer).
#ifndef LMEM_FIXED
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#endif
PALAPI HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
PALAPI HLOCAL LocalFree(HLOCAL hMem);

// *SecurityDescriptor is freed with LocalFree. Bad SDDL gives ERROR_INVALID_PARAMETER, another revision
// ERROR_UNKNOWN_REVISION.
PALAPI BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR *SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
PALAPI BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR *SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
PALAPI BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
PALAPI DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
PALAPI BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision);
// SDDL of the parts named by SecurityInformation; *StringSecurityDescriptor is freed with LocalFree.
PALAPI BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                                 DWORD RequestedStringSDRevision,
                                                                 SECURITY_INFORMATION SecurityInformation,
                                                                 LPWSTR *StringSecurityDescriptor,
                                                                 PULONG StringSecurityDescriptorLen);
PALAPI BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                      PACL *pDacl, LPBOOL lpbDaclDefaulted);

// An empty absolute descriptor (SECURITY_DESCRIPTOR_MIN_LENGTH bytes); another revision gives
// ERROR_UNKNOWN_REVISION.
PALAPI BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
// Set a part of an absolute descriptor, which keeps the caller's pointer (the ACL or SID must outlive its use). A
// self-relative descriptor gives ERROR_INVALID_SECURITY_DESCR, another revision ERROR_UNKNOWN_REVISION.
// bDaclPresent FALSE clears the DACL (pDacl and bDaclDefaulted are ignored); present with a NULL pDacl is a null
// DACL (no access control).
PALAPI BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted);
PALAPI BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted);
PALAPI BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup, BOOL bGroupDefaulted);

// Files and directories only (SE_FILE_OBJECT); returns the Win32 error. A DACL with
// PROTECTED_DACL_SECURITY_INFORMATION is recorded as protected ("D:P..."). Owner, group and SACL are not kept.
PALAPI DWORD SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup, PACL pDacl,
                                   PACL pSacl);
PALAPI BOOL SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR pSecurityDescriptor);

// ---- explicit access entries (accctrl.h) and the named-object security calls (aclapi.h) ----
typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE
} ACCESS_MODE;

typedef enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE } MULTIPLE_TRUSTEE_OPERATION;
typedef enum _TRUSTEE_FORM {
    TRUSTEE_IS_SID,
    TRUSTEE_IS_NAME,
    TRUSTEE_BAD_FORM,
    TRUSTEE_IS_OBJECTS_AND_SID,
    TRUSTEE_IS_OBJECTS_AND_NAME
} TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER
} TRUSTEE_TYPE;

typedef struct _TRUSTEE_W {
    struct _TRUSTEE_W *pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // the PSID itself for TRUSTEE_IS_SID
} TRUSTEE_W, *PTRUSTEE_W;

#define NO_INHERITANCE 0x0
#define SUB_OBJECTS_ONLY_INHERIT 0x1
#define SUB_CONTAINERS_ONLY_INHERIT 0x2
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3
#define INHERIT_NO_PROPAGATE 0x4
#define INHERIT_ONLY 0x8

typedef struct _EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;

// Merges the entries into a copy of OldAcl (NULL: an empty list) and gives the new ACL in *NewAcl (LocalFree).
// Trustees: TRUSTEE_IS_SID, or TRUSTEE_IS_NAME with an account name ("DOMAIN\user", "user", "CURRENT_USER");
// a name that maps to no account gives ERROR_NONE_MAPPED, a bad SID ERROR_INVALID_SID; multiple trustees, object
// trustees and the audit modes ERROR_INVALID_PARAMETER. Explicit entries of the trustee change as Windows
// changes them (inherited entries never do): GRANT_ACCESS adds the rights to the trustee's allow entry with the
// same inheritance (or adds one), SET_ACCESS drops the trustee's allow and deny entries and adds one allow entry,
// DENY_ACCESS adds a deny entry, REVOKE_ACCESS drops the trustee's allow entries. The result is in canonical order:
// explicit deny, explicit allow, then the inherited entries as they were. Returns a Win32 error; *NewAcl is NULL
// on failure.
PALAPI DWORD SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL *NewAcl);

// Files and directories only (SE_FILE_OBJECT; else ERROR_NOT_SUPPORTED); returns a Win32 error. The DACL is the
// effective one: a protected recorded DACL as recorded; otherwise the recorded explicit entries followed by the
// entries inherited from the nearest parents (OBJECT_INHERIT to files, CONTAINER_INHERIT to directories, marked
// INHERITED_ACE), so what SetNamedSecurityInfoW records on a directory reaches everything under it. A drive root
// without a record has SYSTEM and Administrators full control and Users read and execute, inherited by all.
// The owner is Administrators and the group SYSTEM; no SACL is kept (*ppSacl NULL). The outputs point into
// *ppSecurityDescriptor (self-relative, LocalFree), which is required when any of them is asked for.
PALAPI DWORD GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                                   PSECURITY_DESCRIPTOR *ppSecurityDescriptor);

#define EXPLICIT_ACCESS EXPLICIT_ACCESS_W
#define PEXPLICIT_ACCESS PEXPLICIT_ACCESS_W
#define TRUSTEE TRUSTEE_W
#define PTRUSTEE PTRUSTEE_W
#define SetEntriesInAcl SetEntriesInAclW
#define GetNamedSecurityInfo GetNamedSecurityInfoW
#define SetNamedSecurityInfo SetNamedSecurityInfoW

// pal: the DACL recorded for a file or directory, as SDDL ("D:P(A;OICI;FA;;;SY)..."). Returns the length
// without the terminator; when the buffer is too small, the size needed with the terminator and
// ERROR_INSUFFICIENT_BUFFER; 0 with ERROR_FILE_NOT_FOUND when nothing is recorded for the path.
PALAPI DWORD PalGetPathSddl(LPCWSTR path, LPWSTR buffer, DWORD cchBuffer);
