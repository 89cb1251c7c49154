#pragma once
// The program's built-in settings, fixed when it is built (cmake -DRV_UPDATE_SERVER_URL=...
// -DRV_CA_BUNDLE=... -DRV_UPDATE_PUBLIC_KEYS=...). The shipped program has no configuration
// file: these are its settings.

namespace RV_Settings {
// Base address of the update server's REST interface, ending with "/"; or several, ";" between
// them: the primary first, then mirrors that serve a copy of its published folder (RV_ServerAPI).
extern const char* const UpdateServerUrl;
// PEM file of certificate authorities trusted for the update server; empty: the system store.
extern const char* const CaBundle;
// Ed25519 public keys (base64, ";" between them) of which one must have signed the update
// server's file list; empty: the file list is not signed, and is taken as the server sends it.
extern const char* const UpdatePublicKeys;
}  // namespace RV_Settings
