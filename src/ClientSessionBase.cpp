/*
 * Ties a client session to the encoder working for it, so that a quality-control change reaches
 * the bound encoder or is kept for a later one. The encoder pointer is borrowed, so an encoder has
 * to unbind itself before it is destroyed.
 */
#include "ClientSessionBase.h"

#include "ProxyCommon.h"
#include "VideoEncoder.h"

FSessionEncoderLink::FSessionEncoderLink(uint64_t InClientId, bool bInInitialQualityController, bool bInPublisher)
    : ClientId(InClientId)
    , bInitialQualityController(bInInitialQualityController)
    , bPublisher(bInPublisher)
    , bOwnsQualityControl(bInInitialQualityController)
{
}

void FSessionEncoderLink::BindEncoder(FVideoEncoder* InEncoder)
{
    std::lock_guard<std::mutex> Lock(EncoderMutex);
    Encoder = InEncoder;
}

void FSessionEncoderLink::UnbindEncoder(FVideoEncoder* InEncoder)
{
    std::lock_guard<std::mutex> Lock(EncoderMutex);
    // A replacement may be bound before the old encoder leaves: after binding A, binding B and
    // unbinding A, B stays bound.
    if (Encoder == InEncoder)
        Encoder = nullptr;
}

bool FSessionEncoderLink::HasEncoder() const
{
    std::lock_guard<std::mutex> Lock(EncoderMutex);
    return Encoder != nullptr;
}

bool FSessionEncoderLink::SetQualityControlOwnership(bool bOwnership)
{
    std::lock_guard<std::mutex> Lock(EncoderMutex);
    if (!Encoder) {
        bOwnsQualityControl.store(bOwnership);
        return false;
    }
    // Called with the mutex held, so UnbindEncoder cannot return while the encoder is in use here;
    // the mutex is not recursive, so the encoder must not call a locking method of this link.
    Encoder->SetQualityControlOwnership(bOwnership);
    return true;
}

void LogQualityControlOwnershipChange(const FSessionEncoderLink* Session, bool bOwnership)
{
    if (Session)
        EG_LOG(LogDefault, Log, "%s: ClientId=%llu, bOwnership=%s", "SetQualityControlOwnership",
               static_cast<unsigned long long>(Session->GetClientId()), bOwnership ? "true" : "false");
    else
        EG_LOG(LogDefault, Log, "%s: no session, bOwnership=%s", "SetQualityControlOwnership",
               bOwnership ? "true" : "false");
}
