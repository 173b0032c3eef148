// What the program sets up in its process before serving: enough descriptors for many sessions,
// and signals that must not end the server.
#pragma once

namespace brevan {

// Raises the soft descriptor limit to the hard limit.
void raiseDescriptorLimit();
// A write to a vanished peer or past a file-size limit must fail with an error, not kill us.
void ignoreFatalSignals();

}  // namespace brevan
