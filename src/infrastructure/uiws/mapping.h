#pragma once

// From the coordinator's records to the UI protocol's messages. Only this unit's .cpp files and
// its tests include this header: it brings in the generated code.

#include <optional>
#include <string_view>

#include "agent/agent.pb.h"
#include "commons/xerror/error.h"
#include "domain/ui/session.h"
#include "infrastructure/env/settings.h"

namespace tarvelo::uiws {

namespace agent = ::ovk::tarvelo::agent;

agent::KeyContainerID KeyIDDomainToDTO(const domain::KeyContainerID& id);

// Every field but the auto-sign password, which never leaves the agent. The access token is
// written in clear: the UI shows it to the user.
agent::KeyState KeyStateDomainToDTO(const ui::KeyState& state);

// Nothing for no certificate, so that the message leaves its field out. Times in whole seconds.
std::optional<agent::Cert> CertDomainToDTO(const domain::Certificate* cert);
std::optional<agent::AttrCert> AttrCertDomainToDTO(const domain::AttrCertificate* cert);

// Nothing for no error. Else the code and message of the first domain Error in the cause chain,
// else those of the first CryptoError there, else "SYSTEM" with the error's full text.
std::optional<agent::Error> TranslateErrorToDTO(const Err& err);

// The sign type's number: "PLAIN" and every type the protocol does not name are 0.
agent::SignType SignTypeDomainToDTO(std::string_view type);

// Every field but the signatures, which are never sent to the UI.
agent::SignRequest SignRequestDomainToDTO(const ui::SignRequest& request);

// server is "PROD" or "TEST" when the configured address is exactly that built-in endpoint,
// else the address itself; latest_version is asked of the self-updater now.
agent::InstanceInfo InstanceInfoDomainToDTO(const ui::InstanceInfo& info,
                                            const env::Endpoints& endpoints = env::BuiltInEndpoints());

}  // namespace tarvelo::uiws
