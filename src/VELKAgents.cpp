#include "VELKAgents.h"

VELKDHAClient::VELKDHAClient(const std::string& /*Address*/, const std::string& /*RoomName*/) {}
VELKDHAClient::~VELKDHAClient() = default;

// The caller owns the result and releases it through one of the Detete forms.
VELKDHAClient* VELKDHAClient::getNewVELKDHAClient(const std::string& Address, const std::string& RoomName)
{
    return new VELKDHAClient(Address, RoomName);
}

VELKDHAClient* VELKDHAClient::getGlobalVELKDHAClient() { return nullptr; }

void VELKDHAClient::Detete(VELKDHAClient* Client) { delete Client; }

std::string VELKDHAClient::send_audio(const std::string& /*Data*/) { return "dummy"; }
std::string VELKDHAClient::send_image(const std::string& /*Data*/) { return "no"; }
std::string VELKDHAClient::send_data(const std::string& /*Data*/) { return "no"; }

// Called only through a valid pointer; null callers use the static form.
void VELKDHAClient::Detete() { delete this; }

VELKASServer::VELKASServer(const std::string& /*Address*/, IVELKASObserver& /*Observer*/) {}

VELKASServer* VELKASServer::NewVELKASServer(const std::string& Address, IVELKASObserver& Observer)
{
    return new VELKASServer(Address, Observer);
}

// FUE4Connection's smart pointers free their servers through this form.
void VELKASServer::Detete(VELKASServer* Server) { delete Server; }

void VELKASServer::Start() {}
void VELKASServer::Stop() {}
// Valid only for objects made with new; the pointer is dead afterwards.
void VELKASServer::Detete() { delete this; }
