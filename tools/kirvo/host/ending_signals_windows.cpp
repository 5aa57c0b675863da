#include "ending_signals.h"

namespace kirvo_cli {

// Ctrl-C ends the program as the console does, and the key prompt puts its echo back
// itself: nothing is being handled.
void WaitWhileEnding() {}

} // namespace kirvo_cli
