// The module's COM entry points: the QR provider's class factory.
#include "Provider.h"
#include "com_server.h"

COM_SERVER_EXPORTS(CLSID_QrProvider, CreateProviderInstance, RemoteSessionPolicy::Refuse)
