// The class that the test COM server pal_testserver serves.
#pragma once

#include <windows.h>

MIDL_INTERFACE("6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f601")
ITestObject : public IUnknown {
public:
    STDMETHOD(Add)(LONG a, LONG b, LONG *sum) PURE;
    // The module handle the server's DllMain received.
    STDMETHOD(GetModule)(HMODULE *module) PURE;
};
PAL_DECLARE_UUIDOF(ITestObject, "6a3f2b10-4c5d-4e8f-9a01-b2c3d4e5f601");

// {6A3F2B10-4C5D-4E8F-9A01-B2C3D4E5F602}
DEFINE_GUID(CLSID_TestObject, 0x6a3f2b10, 0x4c5d, 0x4e8f, 0x9a, 0x01, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x02);
