// The module's COM entry points: the MFA provider's class factory.
#include "Provider.h"
#include "ServerCalls.h"
#include "com_server.h"

COM_SERVER_EXPORTS(CLSID_MfaProvider, CreateProviderInstance, RemoteSessionPolicy::Allow)
