// Network List Manager interfaces. pal serves CLSID_NetworkListManager itself when the registry names no
// InprocServer32 for it (a registered server wins). Its answers follow the simulated machine,
// HKLM\SOFTWARE\PalSimulation\Network:
//   Connectivity  REG_DWORD  NLM_CONNECTIVITY flags (0: disconnected)
//   Name          REG_SZ     the connected network's name; default "Network"
//   Absent        REG_DWORD  1: the machine has no Network List Manager (REGDB_E_CLASSNOTREG)
// Without "Connectivity", the host decides: an up, non-loopback interface with an IPv4 address gives
// NLM_CONNECTIVITY_IPV4_INTERNET, one with a global IPv6 address NLM_CONNECTIVITY_IPV6_INTERNET, none
// DISCONNECTED. GetNetworks lists the one connected network (none when disconnected); GetNetworkConnections,
// the setters, GetTimeCreatedAndConnected and the IDispatch methods give E_NOTIMPL.
#pragma once

#include "pal/com.h"

typedef enum NLM_ENUM_NETWORK {
    NLM_ENUM_NETWORK_CONNECTED = 0x01,
    NLM_ENUM_NETWORK_DISCONNECTED = 0x02,
    NLM_ENUM_NETWORK_ALL = 0x03,
} NLM_ENUM_NETWORK;

typedef enum NLM_CONNECTIVITY {
    NLM_CONNECTIVITY_DISCONNECTED = 0x0000,
    NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x0001,
    NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x0002,
    NLM_CONNECTIVITY_IPV4_SUBNET = 0x0010,
    NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x0020,
    NLM_CONNECTIVITY_IPV4_INTERNET = 0x0040,
    NLM_CONNECTIVITY_IPV6_SUBNET = 0x0100,
    NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x0200,
    NLM_CONNECTIVITY_IPV6_INTERNET = 0x0400,
} NLM_CONNECTIVITY;

typedef enum NLM_DOMAIN_TYPE {
    NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK = 0x0,
    NLM_DOMAIN_TYPE_DOMAIN_NETWORK = 0x1,
    NLM_DOMAIN_TYPE_DOMAIN_AUTHENTICATED = 0x2,
} NLM_DOMAIN_TYPE;

typedef enum NLM_NETWORK_CATEGORY {
    NLM_NETWORK_CATEGORY_PUBLIC = 0x00,
    NLM_NETWORK_CATEGORY_PRIVATE = 0x01,
    NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 0x02,
} NLM_NETWORK_CATEGORY;

interface IEnumVARIANT;
interface IEnumNetworkConnections;
interface INetworkConnection;

MIDL_INTERFACE("DCB00002-570F-4A9B-8D69-199FDBA5723B")
INetwork : public IDispatch {
public:
    STDMETHOD(GetName)(BSTR *pszNetworkName) PURE;
    STDMETHOD(SetName)(BSTR szNetworkNewName) PURE;
    STDMETHOD(GetDescription)(BSTR *pszDescription) PURE;
    STDMETHOD(SetDescription)(BSTR szDescription) PURE;
    STDMETHOD(GetNetworkId)(GUID *pgdGuidNetworkId) PURE;
    STDMETHOD(GetDomainType)(NLM_DOMAIN_TYPE *pNetworkType) PURE;
    STDMETHOD(GetNetworkConnections)(IEnumNetworkConnections **ppEnumNetworkConnection) PURE;
    STDMETHOD(GetTimeCreatedAndConnected)(DWORD *pdwLowDateTimeCreated, DWORD *pdwHighDateTimeCreated,
                                          DWORD *pdwLowDateTimeConnected, DWORD *pdwHighDateTimeConnected) PURE;
    STDMETHOD(get_IsConnectedToInternet)(VARIANT_BOOL *pbIsConnected) PURE;
    STDMETHOD(get_IsConnected)(VARIANT_BOOL *pbIsConnected) PURE;
    STDMETHOD(GetConnectivity)(NLM_CONNECTIVITY *pConnectivity) PURE;
    STDMETHOD(GetCategory)(NLM_NETWORK_CATEGORY *pCategory) PURE;
    STDMETHOD(SetCategory)(NLM_NETWORK_CATEGORY NewCategory) PURE;
};
PAL_DECLARE_UUIDOF(INetwork, "DCB00002-570F-4A9B-8D69-199FDBA5723B");

MIDL_INTERFACE("DCB00003-570F-4A9B-8D69-199FDBA5723B")
IEnumNetworks : public IDispatch {
public:
    STDMETHOD(get__NewEnum)(IEnumVARIANT **ppEnumVar) PURE;
    STDMETHOD(Next)(ULONG celt, INetwork **rgelt, ULONG *pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)(void) PURE;
    STDMETHOD(Clone)(IEnumNetworks **ppEnumNetwork) PURE;
};
PAL_DECLARE_UUIDOF(IEnumNetworks, "DCB00003-570F-4A9B-8D69-199FDBA5723B");

MIDL_INTERFACE("DCB00000-570F-4A9B-8D69-199FDBA5723B")
INetworkListManager : public IDispatch {
public:
    STDMETHOD(GetNetworks)(NLM_ENUM_NETWORK Flags, IEnumNetworks **ppEnumNetwork) PURE;
    STDMETHOD(GetNetwork)(GUID gdNetworkId, INetwork **ppNetwork) PURE;
    STDMETHOD(GetNetworkConnections)(IEnumNetworkConnections **ppEnum) PURE;
    STDMETHOD(GetNetworkConnection)(GUID gdNetworkConnectionId, INetworkConnection **ppNetworkConnection) PURE;
    STDMETHOD(get_IsConnectedToInternet)(VARIANT_BOOL *pbIsConnected) PURE;
    STDMETHOD(get_IsConnected)(VARIANT_BOOL *pbIsConnected) PURE;
    STDMETHOD(GetConnectivity)(NLM_CONNECTIVITY *pConnectivity) PURE;
};
PAL_DECLARE_UUIDOF(INetworkListManager, "DCB00000-570F-4A9B-8D69-199FDBA5723B");

DEFINE_GUID(CLSID_NetworkListManager, 0xDCB00C01, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkListManager, 0xDCB00000, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_IEnumNetworks, 0xDCB00003, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetwork, 0xDCB00002, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
