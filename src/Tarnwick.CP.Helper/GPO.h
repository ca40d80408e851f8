// The Windows smart-card policy values an administrator sets by group policy, read where the library needs them.
#pragma once

#include <windows.h>

enum GPOPolicy {
    AllowSignatureOnlyKeys = 0,
    AllowCertificatesWithNoEKU,
    AllowTimeInvalidCertificates,
    AllowIntegratedUnblock,
    ReverseSubject,
    X509HintsNeeded,
    IntegratedUnblockPromptString,
    CertPropEnabledString,
    CertPropRootEnabledString,
    RootsCleanupOption,
    FilterDuplicateCertificates,
    ForceReadingAllCertificates,
    scforceoption,
    scremoveoption,
    GPOPolicyCount
};

// The policy's value; 0 when its key or value is missing. The numeric policies are read only as REG_DWORD (any
// other type reads 0); scremoveoption is a one-digit REG_SZ text (or, failing that, a REG_DWORD).
DWORD GetPolicyValue(GPOPolicy policy);

// Writes a numeric policy as REG_DWORD and returns the registry status (0 on success); scremoveoption goes
// through SetRemoveOptionPolicy (non-zero on success). ERROR_INVALID_PARAMETER for an unknown policy.
DWORD SetPolicyValue(GPOPolicy policy, DWORD value);

// Writes scremoveoption (one digit: values above 9 are refused with ERROR_INVALID_PARAMETER) and starts the
// removal-policy service "ScPolicySvc" (automatic start) for a non-zero value, or stops it (manual start) for 0,
// waiting at most 30 seconds for it to stop (ERROR_TIMEOUT after that).
BOOL SetRemoveOptionPolicy(DWORD value);
