// The module's COM entry points: the push provider's class factory.
#include "Provider.h"
#include "com_server.h"

COM_SERVER_EXPORTS(CLSID_PushProvider, CreateProviderInstance, RemoteSessionPolicy::Refuse)
