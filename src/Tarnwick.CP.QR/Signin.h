// The passwordless QR sign-in session: creating it on the identity server, the QR payload and the image.
#pragma once

#include <windows.h>

#include <string>

class CWinProvider;

void InitializeSignin(CWinProvider *provider);
bool BuildQrUrl(CWinProvider *provider);
// Renders the text as the session's image and shows it; false when the password prompt is shown, which
// keeps the tile as it is (the image is still kept for the next selection).
bool UpdateQrImage(CWinProvider *provider, const std::string &text);
bool IsPasswordlessSessionActive();
void RequestManualQrRefresh();
bool IsSigninPendingAnswer(int status, const std::string &body);
// "tarnwick://passwordless/<id>?t=<tenant>&url=<base URL>".
std::string BuildQrPayload(const std::string &signinId);
// Seconds since 1970 (UTC) through the system clock.
LONGLONG CurrentUnixTime();
