#pragma once
// The program's built-in settings, fixed when it is built (cmake -DRV_UPDATE_SERVER_URL=...
// -DRV_CA_BUNDLE=...). The shipped program has no configuration file: these are its settings.

namespace RV_Settings {
// Base address of the update server's REST interface, ending with "/".
extern const char* const UpdateServerUrl;
// PEM file of certificate authorities trusted for the update server; empty: the system store.
extern const char* const CaBundle;
}  // namespace RV_Settings
