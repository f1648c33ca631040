#pragma once
// The harness's modes, one per parser of outside data.
#include "tests/Hostile/Harness.h"

void BrandingMode(TRunner& runner);    // TBrandingFile from bytes (the program's edition)
void BmpMode(TRunner& runner);         // BmpCodec and TBitmap::LoadFromBmpData
void ZipMode(TRunner& runner);         // raw inflate and the compressed-string form
void PeMode(TRunner& runner);          // export lookup, ResToStr and ParseZEProperties on a mutated mapped image
void FormMode(TRunner& runner);        // ParseZEPropertyStream
void AssistantMode(TRunner& runner);   // assistant pages (TNVForm) from damaged form streams
void ZunMode(TRunner& runner);         // ImportStr of the library's own symbol data
void TdsBlockMode(TRunner& runner);    // compiler debug information embedded in a hand-mapped image
void TdsMode(TRunner& runner);         // the same as a ".tds" file, plain and PE-wrapped
void LinkMapMode(TRunner& runner);     // the linker map text
void JdbgMode(TRunner& runner);        // the ".jdbg" file
void ReportFileMode(TRunner& runner);  // report-file bytes merged into and trimmed by a save
void FileCrcMode(TRunner& runner);     // the image sum of a truncated or mutated PE file, in memory and on disk
void EchoMode(TRunner& runner);        // the online check's test of a received echo reply
void SmtpMode(TRunner& runner);        // the SMTP reply reader and the EHLO scans
void DnsMode(TRunner& runner);         // the DNS reply reader of the mail-exchanger lookup
void TabsMode(TRunner& runner);        // the details tabs' builders over report texts
void XmlMode(TRunner& runner);         // entity decoding and the XML extraction over tracker replies
