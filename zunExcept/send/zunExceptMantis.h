#pragma once
// The Mantis client over SOAP 1.1 ("/api/soap/mantisconnect.php"): version, the accessible projects with their
// sub-projects, per project the categories, versions and developers, the priority and severity lists, a new
// issue (TWinHttp::UploadBugToMantis) and its attachments in Base64. A SOAP fault becomes the object's last
// error. Nothing raises.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/send/zunExceptHttp.h"

// The id of the last issue added.
extern std::string LastMantisIssueId;

// One method call: the account's elements first when logon, then inner; outer after the method element (the
// objects inner refers to). With fileSize above 0 the file goes in Base64 as the element "content". reply gets
// the whole answer; false on an HTTP failure or an answer without a "<return" value, whose "<faultstring" is
// then the object's last error. A log-on with a password on a plain connection is refused before anything is
// sent.
bool MantisCall(TWinHttp& http,
                const std::string& method,
                std::string& reply,
                const std::string& outer,
                const std::string& inner,
                bool logon,
                HANDLE file = INVALID_HANDLE_VALUE,
                uint32_t fileSize = 0);
// Version, projects and lists, once per object: true when the server answered and the logon worked.
bool InitMantis(TWinHttp& http);
