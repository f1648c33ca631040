#pragma once
// The FogBugz client: discovery of the XML API, logon, the value lists, a new case with the report's files
// (TWinHttp::UploadBugToFogBugz) and logoff. Calls are GETs of the API script, the logon a POST whose form body
// carries the password (over TLS only: on a plain connection the logon fails before it is sent); the tracker's
// error texts become the object's last error. Nothing raises.
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/send/zunExceptHttp.h"

// One API command; reply gets the inner text of "<response>". False (reply empty) on an HTTP failure or an
// "<error" in the reply, whose text is then the object's last error (an empty one clears it).
bool FogBugzCall(TWinHttp& http,
                 const std::string& command,
                 std::string& reply,
                 const std::vector<std::string>& names,
                 const std::vector<std::wstring>& values);
// Discovery, logon, the lists and logoff, once per object: true when the API suits and the logon worked.
bool InitFogBugz(TWinHttp& http);
// Sets each name's content in fields.
void AddFields(IZEFields* fields, const std::vector<std::wstring>& names, const std::vector<std::wstring>& values);
