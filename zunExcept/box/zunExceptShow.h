#pragma once
// Showing an exception: the exception box over an exception record (its modal loop, ShowExceptBox, is declared
// with the box), or the console text or HTML page of a console program. ZunExceptBoxInit binds them into the
// stage table, through which the road reaches them.
#include "zunExcept/core/zunExceptIntf.h"

// Shows a record as its settings ask (exception box, message-box form, console text, or the HTML page of a CGI
// program); false on failure.
bool ShowException(IZEException* exc);

// The program is a CGI application: in console mode ShowException writes an HTML page to standard output.
// False in our programs (our layer has no CGI handler); a program sets it before any exception.
extern bool CgiProgram;

// The HTML error page for a report; every text it inserts is escaped.
std::wstring DefaultBugReportHtml(const std::wstring& bugReport, IZEException* exc);
extern std::wstring (*BugReportHtml)(const std::wstring& bugReport, IZEException* exc);
// "&", "<", ">", double and single quotes as HTML character references.
std::wstring HtmlEscape(const std::wstring& text);

// The unit's initialization and finalization (entries of the program's units table).
void ZunExceptBoxInit();
void ZunExceptBoxDone();
