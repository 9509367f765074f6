#pragma once

// civetweb's library set-up is process-wide and not safe to run twice at
// once: the health server and the platform lookup both go through here.
void EnsureCivetwebInitialised();
