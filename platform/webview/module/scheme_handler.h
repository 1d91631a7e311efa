#pragma once
// The program's own local origin (local_origin.h), which serves the embedded page for every path.

#include "platform/app.h"
#include "platform/webview/local_origin.h"

class QWebEngineProfile;

namespace platform::webview {

// Before any web-engine object exists: the engine fixes its schemes when it starts. Only records the
// scheme; the web engine is not started.
void register_local_scheme();

// When the profile is created (the first window): answers every request with the embedded page.
void install_local_scheme_handler(QWebEngineProfile& profile, const AppDescription& description);

}  // namespace platform::webview
