#pragma once
// The BugZilla client over XML-RPC ("/xmlrpc.cgi"): version, logon, products with their components and
// versions, the bug fields' value lists, a new bug (TWinHttp::UploadBugToBugZilla) and its attachments in
// Base64. A tracker's fault becomes the object's last error. Nothing raises.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/send/zunExceptHttp.h"

// One method call with a single struct of members (the account's members first when logon; the file, when
// fileSize is above 0, as the member "data" in Base64). reply gets the response's value; false on an HTTP
// failure or a fault, whose "faultString" is then the object's last error. A log-on with a password on a plain
// connection is refused before anything is sent.
bool BugZillaCall(TWinHttp& http,
                  const std::string& method,
                  std::string& reply,
                  const std::string& members,
                  bool logon,
                  HANDLE file = INVALID_HANDLE_VALUE,
                  uint32_t fileSize = 0);
// Version, logon and the lists, once per object: true when the server answered and the logon worked.
bool InitBugZilla(TWinHttp& http);
