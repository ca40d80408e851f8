// The TPM virtual smart card's exports (IsTPMInstalled, TPMUnInstalled) are made in the smart-card library; this
// reference keeps them in the module, which is where the TPM tool imports them from.
#include "TpmVirtualSmartCard.h"

namespace {
__attribute__((used)) int (*const TpmExports[])(void) = {IsTPMInstalled, TPMUnInstalled};
}  // namespace
