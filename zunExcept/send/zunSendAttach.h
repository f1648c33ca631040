#pragma once
// The attachments of a send: the list made into files ready to go (zip groups packed into the temporary folder),
// the progress alert laid out for the delivery, and the files opened for reading. On the 9x line files are reached
// through the ANSI calls. Missing files are skipped without a message. Nothing raises but out-of-memory.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

// A new, empty attachment list.
TIntfPtr<IZEAttachments> NewAttachments();

// Fills the three parallel lists (absolute files, send-as names, field names) from the attachment list, packing
// each zip group (items sharing a zip name, compared ignoring case) into one archive, and answers the progress
// alert, shown unless hidden without "AutoSendBox": in the background without owner and not activated, else owned
// by parentWindow and activated. The archives go to `zipFolder` (ending in "\\"), else the temporary folder.
TIntfPtr<IProgressAlert> PrepareAttachments(IZESettings* settings, IZEAttachments* attach,
                                            std::vector<std::wstring>& files, std::vector<std::wstring>& sendAs,
                                            std::vector<std::wstring>& fields, HWND parentWindow, bool hidden,
                                            bool background, const std::wstring& zipFolder = {});

// Opens the files for reading (shared for reading and writing) and lays out the delivery's progress areas: an
// unopened file keeps INVALID_HANDLE_VALUE and size 0. True when a file opened or the list is empty.
bool OpenAttachFiles(IProgressAlert* pa, IZESettings* settings, const std::vector<std::wstring>& files,
                     std::vector<HANDLE>& fileHandles, std::vector<uint32_t>& fileSizes, int& validFileCount,
                     bool mailing, bool mxLookup);
// Closes every valid handle and empties the list.
void CloseAttachFiles(std::vector<HANDLE>& fileHandles);

// Whether a file or folder exists (the ANSI call on the 9x line).
bool AttachFileExists(const std::wstring& file);
