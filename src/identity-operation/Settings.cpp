/*
 * Reads one REG_SZ setting from HKLM\SOFTWARE\Kelvaro\Sentrel, moving on to the next registry view
 * whenever the key fails to open or the value is missing or not a string.
 */
#include "Settings.h"

#include <windows.h>

std::string GetSettingValue(const std::string &valueName) {
    static const REGSAM views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY, 0};
    for (REGSAM view : views) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaro\\Sentrel", 0, KEY_READ | view, &key) != ERROR_SUCCESS)
            continue;
        char buffer[1024] = {};
        // One byte is held back so that a value stored without its own terminator still gets one
        // below.
        DWORD size = sizeof buffer - 1;
        DWORD type = 0;
        LSTATUS status = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
        if (status == ERROR_SUCCESS && type == REG_SZ) {
            buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
            return buffer;
        }
    }
    return std::string();
}
