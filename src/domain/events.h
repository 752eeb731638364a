#pragma once

// The events that components exchange over the bus. Each is published as
// std::shared_ptr<const Event…> and never changed afterwards. Every event about one key has
// that key as its first field, KeyID. Fields of type Secret never reach a log in the clear.

#include <memory>
#include <string>
#include <vector>

#include "commons/msgbus/bus.h"
#include "domain/records.h"

namespace tarvelo::domain {

using CertRef = std::shared_ptr<const Certificate>;
using AttrCertRef = std::shared_ptr<const AttrCertificate>;

// --- Events without a key ---

struct EventRefreshKeysRequested {
  TARVELO_NO_FIELDS(EventRefreshKeysRequested)
};
struct PerformUpdateRequested {
  TARVELO_NO_FIELDS(PerformUpdateRequested)
};
struct EventUpdateFound {
  std::string Version;
  TARVELO_FIELDS(EventUpdateFound, Version)
};

// --- Key presence ---

struct EventKeyConnected {
  KeyContainerID KeyID;
  CertRef Cert;  // null when reading the certificate failed
  TARVELO_FIELDS(EventKeyConnected, KeyID, Cert)
};
struct EventKeyDisconnected {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventKeyDisconnected, KeyID)
};

// --- Server session ---

struct EventSessionOpenRequested {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventSessionOpenRequested, KeyID)
};
struct EventSessionOpened {
  KeyContainerID KeyID;
  std::vector<AttrCertRef> AttrCerts;
  Secret AccessToken;
  std::vector<domain::Client> Clients;
  TARVELO_FIELDS(EventSessionOpened, KeyID, AttrCerts, AccessToken, Clients)
};
struct EventSessionOpenError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventSessionOpenError, KeyID, Err)
};
struct EventSessionCloseRequested {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventSessionCloseRequested, KeyID)
};
struct EventSessionClosed {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventSessionClosed, KeyID)
};
struct EventSessionCloseError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventSessionCloseError, KeyID, Err)
};

// --- Signing ---

struct EventSignRequested {
  KeyContainerID KeyID;
  std::string ReqID;
  SignType Type;
  std::vector<domain::Bytes> Digests;
  std::string AttrCertSerial;  // empty: none
  std::string ClientID;
  std::string Description;
  std::vector<domain::Bytes> Signatures;  // to validate before signing; empty: none
  TARVELO_FIELDS(EventSignRequested, KeyID, ReqID, Type, Digests, AttrCertSerial, ClientID, Description, Signatures)
};
struct EventSignConfirmed {
  KeyContainerID KeyID;
  std::string ReqID;
  Secret Password;
  TARVELO_FIELDS(EventSignConfirmed, KeyID, ReqID, Password)
};
struct EventSignGenerated {
  KeyContainerID KeyID;
  std::string ReqID;
  std::vector<domain::Bytes> Signatures;  // one per digest, in order
  TARVELO_FIELDS(EventSignGenerated, KeyID, ReqID, Signatures)
};
struct EventSignVerified {
  KeyContainerID KeyID;
  std::string ReqID;
  TARVELO_FIELDS(EventSignVerified, KeyID, ReqID)
};
struct EventSignError {
  KeyContainerID KeyID;
  std::string ReqID;
  ::tarvelo::Err Err;
  bool GotFromServer = false;  // set only when the error is the server's verdict
  TARVELO_FIELDS(EventSignError, KeyID, ReqID, Err, GotFromServer)
};

// --- Certificates ---

struct EventCertImportRequested {
  KeyContainerID KeyID;
  Secret Password;
  domain::Bytes Bytes;
  TARVELO_FIELDS(EventCertImportRequested, KeyID, Password, Bytes)
};
struct EventCertImported {
  KeyContainerID KeyID;
  CertRef Cert;
  TARVELO_FIELDS(EventCertImported, KeyID, Cert)
};
struct EventCertImportError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventCertImportError, KeyID, Err)
};
struct EventAttrCertImportRequested {
  KeyContainerID KeyID;
  domain::Bytes Data;
  TARVELO_FIELDS(EventAttrCertImportRequested, KeyID, Data)
};
struct EventAttrCertReadyForImport {
  KeyContainerID KeyID;
  domain::Bytes CertBytes;
  TARVELO_FIELDS(EventAttrCertReadyForImport, KeyID, CertBytes)
};
struct EventAttrCertImported {
  KeyContainerID KeyID;
  AttrCertRef AttrCert;
  TARVELO_FIELDS(EventAttrCertImported, KeyID, AttrCert)
};
struct EventAttrCertImportError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventAttrCertImportError, KeyID, Err)
};

// --- Access tokens, clients, binding ---

struct EventAccessTokenGenerateRequested {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventAccessTokenGenerateRequested, KeyID)
};
struct EventAccessTokenGenerated {
  KeyContainerID KeyID;
  Secret Token;
  TARVELO_FIELDS(EventAccessTokenGenerated, KeyID, Token)
};
struct EventAccessTokenGenerateError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventAccessTokenGenerateError, KeyID, Err)
};
struct EventAccessTokenReleased {
  KeyContainerID KeyID;
  TARVELO_FIELDS(EventAccessTokenReleased, KeyID)
};
struct EventAccessConfirmed {
  KeyContainerID KeyID;
  domain::Client Client;
  TARVELO_FIELDS(EventAccessConfirmed, KeyID, Client)
};
struct EventAccessRefused {
  KeyContainerID KeyID;
  std::string ClientID;
  TARVELO_FIELDS(EventAccessRefused, KeyID, ClientID)
};
struct EventBindKeyByCredentialsRequested {
  KeyContainerID KeyID;
  std::string Email;
  Secret Password;
  TARVELO_FIELDS(EventBindKeyByCredentialsRequested, KeyID, Email, Password)
};
struct EventBindKeyByCredentialsSuccess {
  KeyContainerID KeyID;
  domain::Client Client;
  TARVELO_FIELDS(EventBindKeyByCredentialsSuccess, KeyID, Client)
};
struct EventBindKeyByCredentialsError {
  KeyContainerID KeyID;
  ::tarvelo::Err Err;
  TARVELO_FIELDS(EventBindKeyByCredentialsError, KeyID, Err)
};

template <class... T>
struct TypeList {
  static constexpr size_t kSize = sizeof...(T);
};
// The whole catalogue.
using AllEvents =
    TypeList<EventRefreshKeysRequested, PerformUpdateRequested, EventUpdateFound, EventKeyConnected,
             EventKeyDisconnected, EventSessionOpenRequested, EventSessionOpened, EventSessionOpenError,
             EventSessionCloseRequested, EventSessionClosed, EventSessionCloseError, EventSignRequested,
             EventSignConfirmed, EventSignGenerated, EventSignVerified, EventSignError, EventCertImportRequested,
             EventCertImported, EventCertImportError, EventAttrCertImportRequested, EventAttrCertReadyForImport,
             EventAttrCertImported, EventAttrCertImportError, EventAccessTokenGenerateRequested,
             EventAccessTokenGenerated, EventAccessTokenGenerateError, EventAccessTokenReleased, EventAccessConfirmed,
             EventAccessRefused, EventBindKeyByCredentialsRequested, EventBindKeyByCredentialsSuccess,
             EventBindKeyByCredentialsError>;

// The key a message concerns, or null for a message without a KeyID (the key-less events,
// anything else, an empty message).
const KeyContainerID* KeyOf(const msgbus::Message& message);

// Passes exactly the messages that concern key.
msgbus::Filter KeyFilter(KeyContainerID key);

// Publishes a new event record.
template <class Event>
void Publish(msgbus::Bus& bus, Event event) {
  bus.Publish(std::make_shared<const Event>(std::move(event)));
}

}  // namespace tarvelo::domain
