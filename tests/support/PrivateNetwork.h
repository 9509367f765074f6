#pragma once

#include <string>

// Moves the calling process into a network namespace of its own with only
// 127.0.0.1, on an interface the media engine does not treat as loopback
// (lo up, a veth pair plv0/plv1, 127.0.0.1/32 on plv0). Call it before any
// thread starts: threads made later inherit the namespace. Needs root;
// returns false with the reason otherwise. Only the first call in a process
// acts; later ones return its result (tests run one after another in one
// process when a binary runs them all or repeats them).
bool EnterPrivateNetwork(std::string* Error);
