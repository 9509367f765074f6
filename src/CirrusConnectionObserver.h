#pragma once

#include <cstdint>
#include <string>

#include "CmdLine.h"

// Events of the Cirrus signalling link. The room client shares the first six
// slots of its observer with this interface, so the slot order is fixed.
class ZARNU_API ICirrusConnectionObserver {
public:
    virtual void OnCirrusConfig(const std::string& Config) = 0;
    virtual void OnOffer(uint64_t ClientId, const std::string& Offer) = 0;
    virtual void OnIceCandidate(uint64_t ClientId, const std::string& Candidate) = 0;
    virtual void OnQualityOwnership(uint64_t ClientId) = 0;
    virtual void OnClientDisconnected(uint64_t ClientId) = 0;
    virtual void OnCirrusDisconnected() = 0;

protected:
    // Observers are never deleted through this interface.
    ~ICirrusConnectionObserver() = default;
};
