#pragma once
// The send path's HTTP way: one upload per send, to the first chosen bug tracker (FogBugz, BugZilla, Mantis) or
// else the custom script, with the report's header values. Nothing raises out of these routines.
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

// The BugZilla alias of a report: the second field of its "callstack crc" value without its "$" (blanks and
// commas gone), or the computer name when that field reads "00000000".
std::wstring BugZillaAlias(const std::wstring& callstackCrc, const std::wstring& computerName);

// The server address as the upload takes it: one trailing "/" dropped, unless the custom script is the target.
std::string HttpUploadServer(IZESettings* settings);

bool HttpUpload(IZESettings* settings, IProgressAlert* progressAlert, const std::vector<std::wstring>& attachFiles,
                const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields,
                IZEFields* fields, const std::wstring& mailFrom, const std::wstring& bugReport, bool hidden);

// Unit entry: binds HttpUpload to the send path's HTTP hook; the end unbinds it.
void InitializeZunExceptHttpUpload();
void FinalizeZunExceptHttpUpload();
