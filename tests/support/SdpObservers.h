#pragma once

// Session-description observers that hand their outcome to a waiting test
// through a promise; a failure is also a test failure.

#include <gtest/gtest.h>

#include <future>

#include "api/jsep.h"

class FCreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    void OnSuccess(webrtc::SessionDescriptionInterface* Desc) override { Result.set_value(Desc); }
    void OnFailure(webrtc::RTCError Error) override
    {
        ADD_FAILURE() << Error.message();
        Result.set_value(nullptr);
    }
    std::promise<webrtc::SessionDescriptionInterface*> Result;
};

class FSetObserver : public webrtc::SetSessionDescriptionObserver {
public:
    void OnSuccess() override { Result.set_value(true); }
    void OnFailure(webrtc::RTCError Error) override
    {
        ADD_FAILURE() << Error.message();
        Result.set_value(false);
    }
    std::promise<bool> Result;
};
