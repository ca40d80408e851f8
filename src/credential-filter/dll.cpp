// The module's COM entry points: the filter's class factory.
#include "Filter.h"
#include "com_server.h"

COM_SERVER_EXPORTS(CLSID_TarnWickCredentialFilter, CreateFilterInstance, RemoteSessionPolicy::Allow)
