// The module's COM entry points: the self-service provider's class factory.
#include "Provider.h"
#include "com_server.h"

COM_SERVER_EXPORTS(CLSID_SspProvider, CreateProviderInstance, RemoteSessionPolicy::Allow)
