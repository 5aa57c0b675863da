#pragma once

#include "platform.h"
#include "tag_blob.h"

namespace kirvo {

// Sends a key command on the open control device and narrates it. When the device
// answers with bytes, blob holds the reply on return; otherwise it still holds the request.
bool SendKeyCommand(const char* pszFunction, DWORD nCommand, bool bAttachBlob, TagBlob& blob);

} // namespace kirvo
