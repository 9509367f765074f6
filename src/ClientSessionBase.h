#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CmdLine.h"

class FVideoEncoder;

// What the video codec factories know of a client session: its id, whether it
// controls UE4's quality, and the encoder bound to it. Sessions and encoders
// end on different threads in either order, so both hold this through a
// shared pointer and the encoder pointer is only used under the mutex.
class ZARNU_API FSessionEncoderLink {
public:
    FSessionEncoderLink(uint64_t ClientId, bool bInitialQualityController, bool bPublisher);
    FSessionEncoderLink(const FSessionEncoderLink&) = delete;
    FSessionEncoderLink& operator=(const FSessionEncoderLink&) = delete;

    uint64_t GetClientId() const { return ClientId; }
    bool IsPublisher() const { return bPublisher; }
    bool IsInitialQualityController() const { return bInitialQualityController; }

    // Current ownership: starts from the initial flag and follows every
    // ownership change, so a replacement encoder for the same sender keeps it.
    bool OwnsQualityControl() const { return bOwnsQualityControl.load(); }
    void StoreQualityControl(bool bOwnership) { bOwnsQualityControl.store(bOwnership); }

    void BindEncoder(FVideoEncoder* Encoder);
    // Clears the binding only when Encoder is the one bound.
    void UnbindEncoder(FVideoEncoder* Encoder);
    bool HasEncoder() const;
    // Passes the change to the bound encoder (if any) and keeps it for later
    // encoders; false when no encoder is bound.
    bool SetQualityControlOwnership(bool bOwnership);

    // Set once an encoder of this session has been given a bitrate: from then
    // on the engine encodes the frames it is given instead of dropping them.
    void MarkVideoPathReady() { bVideoPathReady.store(true); }
    bool IsVideoPathReady() const { return bVideoPathReady.load(); }

private:
    const uint64_t ClientId;
    const bool bInitialQualityController;
    const bool bPublisher;
    std::atomic<bool> bOwnsQualityControl;
    std::atomic<bool> bVideoPathReady{false};
    mutable std::mutex EncoderMutex;
    FVideoEncoder* Encoder = nullptr;
};

// Base of a client session as the encoder and decoder factories see it.
class ZARNU_API FClientSessionBase {
public:
    FClientSessionBase(uint64_t ClientId, bool bInitialQualityController, bool bPublisher)
        : EncoderLink(std::make_shared<FSessionEncoderLink>(ClientId, bInitialQualityController, bPublisher))
    {
    }
    virtual ~FClientSessionBase() = default;

    const std::shared_ptr<FSessionEncoderLink>& GetEncoderLink() const { return EncoderLink; }

private:
    std::shared_ptr<FSessionEncoderLink> EncoderLink;
};

// The log line of a changed quality-control ownership of an encoder or a
// decoder; Session may be null.
void LogQualityControlOwnershipChange(const FSessionEncoderLink* Session, bool bOwnership);
