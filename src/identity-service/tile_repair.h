// Tile registration repair: the QR and push tiles' InprocServer32 must name the DLLs in the installation
// directory; anything else (a stale path, another product's wrapper) is written back on every worker pass.
#pragma once

#include <string>

inline constexpr char kQrTileDll[] = "Tarnwick.CP.QR.dll";
inline constexpr char kPushTileDll[] = "Tarnwick.CP.Push.dll";
// The pre-logon network wrapper that sometimes stands in front of a tile.
inline constexpr char kKnownWrapperDll[] = "acnampwdcredprovider.dll";

// Both tiles; logs and does nothing while BaseDirectory is unset.
void RepairProviderRegistrations();
void RepairProviderRegistration(const std::string &baseDirectory, const std::string &classId, const std::string &dllName);
// The default value of HKCR\CLSID\<class id>\InprocServer32; empty when it cannot be read.
std::string ReadInprocServer32(const std::string &classId);
void WriteInprocServer32(const std::string &classId, const std::string &path);
